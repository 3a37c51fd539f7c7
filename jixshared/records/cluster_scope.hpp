// Whose clusters a listing reads: those of one project, or those of every project of one entity. The readers that
// fetch the rows belonging to many clusters at once (their nodes, the nodes' specifications, their container
// configurations) take one, so that a list costs one statement per kind of row however many clusters it shows.
#pragma once

#include <cstdint>

namespace jix {

struct ClusterScope {
    enum class By : std::uint8_t { project, entity };
    By by = By::project;
    std::uint64_t id = 0;  // a project_id or an entity_id

    static constexpr ClusterScope project(std::uint64_t project_id) { return {By::project, project_id}; }
    static constexpr ClusterScope entity(std::uint64_t entity_id) { return {By::entity, entity_id}; }
};

}  // namespace jix
