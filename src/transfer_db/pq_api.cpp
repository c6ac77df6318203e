#include "transfer_db/pq_api.h"

namespace qs {

namespace {

constexpr auto find = [](void* handle, const char* name, auto& out) { return SharedLibrary::find(handle, name, out); };

PqApi api;  // written only while no lease is held

Result<void> resolve(void* h) {
  PqApi a;
  if (!find(h, "PQconnectdbParams", a.connectdbParams) || !find(h, "PQstatus", a.status) ||
      !find(h, "PQerrorMessage", a.errorMessage) || !find(h, "PQsetClientEncoding", a.setClientEncoding) ||
      !find(h, "PQsetNoticeProcessor", a.setNoticeProcessor) || !find(h, "PQfinish", a.finish) ||
      !find(h, "PQexec", a.exec) || !find(h, "PQexecParams", a.execParams) ||
      !find(h, "PQresultStatus", a.resultStatus) || !find(h, "PQresultErrorMessage", a.resultErrorMessage) ||
      !find(h, "PQntuples", a.ntuples) || !find(h, "PQgetvalue", a.getvalue) ||
      !find(h, "PQgetisnull", a.getisnull) || !find(h, "PQcmdTuples", a.cmdTuples) || !find(h, "PQclear", a.clear))
    return Error{LibraryErrc::FunctionMissing};
  api = a;
  return {};
}

// Never destroyed, like libcurl's: a lease may be let go during the process's exit.
SharedLibrary& library() {
  static SharedLibrary& lib = *new SharedLibrary("libpq.so.5", resolve);
  return lib;
}

}  // namespace

Result<SharedLibrary::Lease> leasePq() { return library().lease(); }
const PqApi& pqApi() { return api; }

}  // namespace qs
