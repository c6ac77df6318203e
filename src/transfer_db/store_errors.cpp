#include "transfer_db/store_errors.h"

namespace qs::transfer {

const char* errorCategoryName(TransferDbErrc) { return "transfer_db"; }

std::string_view errorMessage(TransferDbErrc e) {
  switch (e) {
    case TransferDbErrc::Serializing: return "serializing";
    case TransferDbErrc::Unparsable: return "the database file cannot be parsed";
    case TransferDbErrc::DamagedJournal: return "the database journal is damaged";
    case TransferDbErrc::JournalUnusable: return "the database journal cannot be written until it is restarted";
    case TransferDbErrc::BadEntry: break;
  }
  return "an entry of the database file does not fit";
}

const char* errorCategoryName(PgStoreErrc) { return "pg_store"; }

std::string_view errorMessage(PgStoreErrc e) {
  switch (e) {
    case PgStoreErrc::NoLibrary: return "libpq cannot be used";
    case PgStoreErrc::NoConnectionFree: return "no database connection became free";
    case PgStoreErrc::Unreachable: return "the database cannot be reached";
    case PgStoreErrc::ConnectionLost: return "the database connection broke";
    case PgStoreErrc::StatementFailed: return "the database refused the statement";
    case PgStoreErrc::LeaseLost: return "the right to append to the upload was lost";
    case PgStoreErrc::SchemaTooNew: break;
  }
  return "the transfer table has a newer schema than this server knows";
}

}  // namespace qs::transfer
