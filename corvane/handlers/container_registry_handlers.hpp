// The browser methods on the container registries of the caller's current project: list, create, update, delete
// (the row stays, marked inactive) and restore. A registry UUID of any other project reads as unknown.
//
// Stored passwords never leave the server: a listed registry carries PASSWD_MASK in "passwd" when it has a password
// (the empty text when it has none), and an update whose "/passwd" is that mask keeps the stored password.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "jixshared/auth/auth.hpp"
#include "jixshared/db/client.hpp"

namespace corvane {

struct ContainerRegistryHandlers {
    // What a listed registry shows in place of a stored password.
    static constexpr std::string_view PASSWD_MASK = "********";

    // w_list_container_registries: {"container_registries": the project's active registries}. Throws "Failed to
    // load container registries".
    static nlohmann::json list(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_create_container_registry: "/container_registry_name", "/url" (validate_domain; stored trimmed), "/user",
    // "/passwd", "/method". Returns {"container_registry_uuid"}. Throws "Failed to create container registry".
    static nlohmann::json create(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_update_container_registry: "/container_registry_uuid" of an active registry of the project ("Failed to load
    // container registry"), then the five values as create. Returns {"container_registry_uuid"} as sent. Throws
    // "Failed to update container registry".
    static nlohmann::json update(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_delete_container_registry: marks an active registry of the project inactive. Returns {}. Throws "Failed to
    // load container registry", "Failed to delete container registry".
    static nlohmann::json delete_registry(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_restore_container_registry: marks a registry of the project (active or not) active. Returns {}. Throws
    // "Failed to load container registry", "Failed to restore container registry".
    static nlohmann::json restore(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);

    // The registry address rule, on `url` trimmed of Unicode white space: not empty ("URL is required"), no "://"
    // ("URL must be a domain name only, without a scheme (e.g. registry.example.com)"), an ASCII letter or digit
    // followed by ASCII letters, digits, "-" and "." only ("URL must be a valid registry identifier (e.g. example,
    // localhost, registry.example.com)"). Returns the trimmed text.
    static std::string validate_domain(std::string_view url);
};

}  // namespace corvane
