#include "tests/db/handlers/cluster_handler_fixture.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

#include "jixshared/util/clock.hpp"

namespace jix::testing {
namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Pkey make_ec_key() {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free);
    if (!key) throw std::runtime_error("key generation failed");
    return key;
}

template <class Write>
std::string to_pem(Write write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (write(bio.get()) != 1) throw std::runtime_error("PEM write failed");
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

void ClusterHandlerTest::SetUp() {
    ClusterTest::SetUp();
    acme = add_entity("acme");
    home = add_project(acme, "home");
    lab = add_project(acme, "lab");
    alice = user_in(acme, home);
    rival = add_entity("rival");
    away = add_project(rival, "away");
    bob = user_in(rival, away);
}

Auth ClusterHandlerTest::user_in(const Entity& entity, const Project& project) {
    const auto user_id = add_user(entity, project.project_id);
    const auto email = tx().query_first("SELECT email FROM users WHERE user_id=?", user_id)->get_string(0).value();
    return Auth::for_user(user_id, email, entity.entity_id, project.project_id);
}

std::string ClusterHandlerTest::create(const Auth& caller, std::string_view name, unsigned node_cnt,
                                       std::string_view tz) {
    const nlohmann::json body = {
        {"cluster_name", name}, {"cluster_descr", "a test cluster"}, {"node_cnt", node_cnt}, {"cluster_tz", tz}};
    return corvane::ClusterHandlers::create_cluster(tx(), caller, body).at("cluster_uuid").get<std::string>();
}

std::uint64_t ClusterHandlerTest::cluster_id_of(const std::string& cluster_uuid) {
    return tx().query_first("SELECT cluster_id FROM clusters WHERE cluster_uuid=?", cluster_uuid)->get_u64(0).value();
}

std::string test_cert_pem(std::int64_t from, std::int64_t until) {
    const auto key = make_ec_key();
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    const std::int64_t now = now_unix();
    ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(now + from));
    ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(now + until));
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("edge.test"), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), name);
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("signing failed");
    return to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
}

std::string test_key_pem() {
    const auto key = make_ec_key();
    return to_pem(
        [&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
}

}  // namespace jix::testing
