// The bodies of the schema versions, the support tables that stand outside the numbered versions, and the one call
// that brings any database to the latest schema.
//
// Every body is an ordered list of guarded steps: a guard of SchemaUpgrade tests for exactly the change its step
// makes, and the step's fixed statements run only when the change is missing. A body therefore succeeds without
// changing anything on a database that already has its changes; the first failing guard or statement ends it with
// that error and the later steps do not run. Bodies are run through SchemaUpgrade::execute_upgrade, which records
// them; calling one directly records nothing.
#pragma once

#include "jixshared/db/client.hpp"

namespace jix::schema_upgrade {

void upgrade_v1(db::Tx& tx);
void upgrade_v2(db::Tx& tx);
void upgrade_v3(db::Tx& tx);
void upgrade_v4(db::Tx& tx);
void upgrade_v5(db::Tx& tx);
void upgrade_v6(db::Tx& tx);
void upgrade_v7(db::Tx& tx);
void upgrade_v8(db::Tx& tx);
void upgrade_v9(db::Tx& tx);
void upgrade_v10(db::Tx& tx);
void upgrade_v11(db::Tx& tx);
void upgrade_v12(db::Tx& tx);
void upgrade_v13(db::Tx& tx);
void upgrade_v14(db::Tx& tx);
void upgrade_v15(db::Tx& tx);
void upgrade_v16(db::Tx& tx);
void upgrade_v17(db::Tx& tx);
void upgrade_v18(db::Tx& tx);

// Creates the tables the programs use beside the numbered versions when they are missing: `settings` (key/value
// texts the server reads), `desktop_config` (one desktop configuration per workload) and `lock_rows` (the rows
// db::lock_row writes); and gives `unit_env_variables.variable_name` its binary collation (utf8mb4_nopad_bin) when
// it has another; gives `users.session_token` and `access_tokens.token` the binary collation utf8mb4_bin and an
// index each (idx_session_token, idx_token) when they lack them. Needs `workloads`, `unit_env_variables`, `users`
// and `access_tokens`, so it runs after version 1. Not recorded in `schema_upgrades` and not counted in the version:
// it is guarded like a version step and safe to run on every database at any time.
void ensure_support_tables(db::Tx& tx);

// Brings any database to the latest schema on the caller's transaction: creates `schema_upgrades` when missing,
// refuses a database newer than this program (validate_version_compatibility's text), applies every pending
// version in ascending order, then ensure_support_tables. The caller commits. Errors are those of the operations
// it calls; the first one ends it.
void create_or_upgrade(db::Tx& tx);

}  // namespace jix::schema_upgrade
