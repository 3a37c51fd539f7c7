// The lock row: how a check that decides a write (a name taken, a port conflict, a frozen flag, the newest version
// and its number) is made to hold against a competitor on any node of the database cluster.
//
//     db::lock_row(tx, db::LockKind::unit, unit_id);
//     // ... then read what decides the write with Read::for_update, check, write.
//
// A locking read alone orders two transactions on one server only: Galera orders transactions of different nodes by
// the rows they write and knows nothing of the rows they merely locked. So every request that checks or changes a
// guarded thing first writes that thing's row in `lock_rows` (one statement, a real change of the row). On one server
// the second writer waits for the first to end; on two nodes the later one to commit is refused by certification (or
// aborted by the first one's write as it arrives), runs again from its start and then sees the first one's work.
#pragma once

#include <cstdint>

#include "jixshared/db/tx.hpp"

namespace jix::db {

// What a lock row guards; the number says which table's id the row's `lock_id` holds. Stored in the database: a
// value never changes its meaning and is never reused.
enum class LockKind : std::uint32_t {
    // The cluster names of one project (projects.project_id): renames check and change them one after the other.
    project_cluster_names = 1,
    // One unit (units.unit_id): its versions (which is the newest, the next number, tags, the freeze), everything
    // written into a version (details, variables, port rules) and its web access.
    unit = 2,
    // One cluster (clusters.cluster_id): the VelmorFS switch's count of storage servers against a change of a node's
    // storage flag (taken by both), and the metric evaluations of its nodes.
    cluster = 3,
    // 4 is retired (it named container registries, which nothing removes) and is never given to another kind.

    // The dashboards of one user (users.user_id).
    user_dashboards = 5,
    // The specs row of one node (nodes.node_id), which its agent's uploads make when it is missing.
    node_specs = 6,
    // The placement tag catalogue, one row (id 0): a save names several bits, and two saves that create the same
    // missing bits at once would otherwise deadlock on the gap their rows go into.
    placement_tags = 7,
    // The workload links of one profile (profiles.profile_id): an assignment removes the links it names and stores
    // them again, which the table's lack of a key would otherwise let two identical assignments do twice.
    profile_workloads = 8,
    // The unit links of one workload (workloads.workload_id): an assignment removes the links it names and stores
    // them again, and a second one at once would meet the first one's rows as a duplicate key.
    workload_units = 9,
    // The default web access of one cluster (clusters.cluster_id): a save removes the cluster's row and stores it
    // again.
    cluster_default_web_access = 10,
};

// Writes the lock row of (`kind`, `id`) in `tx`, creating it on first use; the row stays locked until the
// transaction ends. Call it before reading what the guarded check decides on, and take two lock rows always in the
// order of LockKind's values, then of ids, so that two requests never wait for each other. Throws DbError (a deadlock
// or lock wait marks `tx` conflicted, and the request is run again).
//
// Against the rows of other tables, one order too: a node's own row (nodes) before its cluster's lock row, and the
// cluster's row (clusters) after it. An agent's request writes its node's row first (it stamps the node as seen) and
// reaches the cluster's lock row only later, in the metrics evaluation; so a request that takes the cluster's lock
// row writes a node's row before it (a storage flag change) or not at all, and reads the nodes' rows after it without
// a lock (the VelmorFS switch's count: every change of a storage flag takes the lock row too).
void lock_row(Tx& tx, LockKind kind, std::uint64_t id);

}  // namespace jix::db
