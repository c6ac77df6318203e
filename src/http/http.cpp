#include "http/http.h"

#include "core/json_text.h"

namespace qs::http {
namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query component: '+' is a blank, %XX a byte. False on a broken escape.
bool unescapeQuery(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      const int hi = hexValue(in[i + 1]);
      const int lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}
}  // namespace

const std::string* Request::header(std::string_view name) const {
  for (const Header& h : headers)
    if (keyEquals(h.name, name)) return &h.value;
  return nullptr;
}

std::string Request::queryValue(std::string_view name) const { return queryParam(name).value_or(std::string()); }

std::optional<std::string> Request::queryParam(std::string_view name) const {
  std::string_view rest = rawQuery;
  std::string key, value;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    if (!unescapeQuery(pair.substr(0, eq), key)) continue;
    if (key != name) continue;
    if (!unescapeQuery(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), value)) continue;
    return value;
  }
  return std::nullopt;
}

Response& Response::set(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const Header& h) { return keyEquals(h.name, name); });
  headers.push_back(Header{std::string(name), std::move(value)});
  return *this;
}

TextAnswer textError(int status, std::string_view message) {
  TextAnswer a;
  a.head.status = status;
  a.head.set("Content-Type", "text/plain; charset=utf-8");
  a.head.set("X-Content-Type-Options", "nosniff");
  a.body = std::string(message) + "\n";
  return a;
}

const char* errorCategoryName(BodyErrc) { return "http.body"; }

std::string_view errorMessage(BodyErrc e) {
  switch (e) {
    case BodyErrc::TooLarge: return "http: request body too large";
    case BodyErrc::Incomplete: return "unexpected EOF";
  }
  return "body error";
}
void Router::add(std::string path, Handler handler) { routes_.emplace_back(std::move(path), std::move(handler)); }

void Router::addPrefix(std::string prefix, Handler handler) {
  prefixes_.emplace_back(std::move(prefix), std::move(handler));
}

// Hands back the chosen handler's task itself rather than a task that awaits it: one coroutine less per request.
boost::asio::awaitable<void> Router::operator()(Exchange& exchange) const {
  for (const auto& [path, handler] : routes_) {
    if (path == exchange.request().path) return handler(exchange);
  }
  for (const auto& [prefix, handler] : prefixes_) {
    if (exchange.request().path.starts_with(prefix)) return handler(exchange);
  }
  return notFound(exchange);
}

boost::asio::awaitable<void> notFound(Exchange& exchange) {
  co_await exchange.respond(textError(404, "404 page not found"));
}

boost::asio::awaitable<bool> onlyGetOrHead(Exchange& exchange) {
  const std::string& method = exchange.request().method;
  if (method == "GET" || method == "HEAD") co_return true;
  TextAnswer refusal = textError(405, "Method not allowed. Only GET and HEAD are accepted.");
  refusal.head.set("Allow", "GET, HEAD");
  co_await exchange.respond(refusal);
  co_return false;
}

}  // namespace qs::http
