// The client's TLS checks against an in-process HTTPS server with certificates made for the test.
#include "clickhouse/client.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include "run_task.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace tarnwick::clickhouse {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key new_key() { return Key(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

// A certificate for `subject_alt_name` (e.g. "DNS:localhost"), signed by `issuer` (self-signed
// when null), or a CA certificate when `ca` is set.
Cert make_cert(EVP_PKEY* key, const char* common_name, const char* subject_alt_name, X509* issuer, EVP_PKEY* issuer_key,
               bool ca) {
    Cert cert(X509_new(), &X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ca ? 1 : 2);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    };
    if (ca) {
        add(NID_basic_constraints, "critical,CA:TRUE");
        add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add(NID_basic_constraints, "CA:FALSE");
        add(NID_subject_alt_name, subject_alt_name);
    }
    X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
    return cert;
}

std::string pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

std::string pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

// Answers every request with 200 and records the server name the client asked for.
class TlsServer {
public:
    TlsServer(asio::io_context& ioc, const std::string& cert_pem, const std::string& key_pem)
        : ioc_(ioc),
          ctx_(ssl::context::tls_server),
          acceptor_(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        ctx_.use_certificate_chain(asio::buffer(cert_pem));
        ctx_.use_private_key(asio::buffer(key_pem), ssl::context::pem);
        asio::co_spawn(ioc_, accept_loop(), asio::detached);
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::vector<std::string> server_names;

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            asio::co_spawn(ioc_, session(std::move(socket)), asio::detached);
        }
    }
    asio::awaitable<void> session(tcp::socket socket) {
        boost::system::error_code ec;
        beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), ctx_);
        co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
        server_names.push_back(sni ? sni : "");
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> req;
            co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            http::response<http::string_body> res{http::status::ok, 11};
            res.keep_alive(true);
            res.prepare_payload();
            co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
        }
    }

    asio::io_context& ioc_;
    ssl::context ctx_;
    tcp::acceptor acceptor_;
};

using test::run;

TEST(ClickHouseTls, PeerAndHostNameAreVerified) {
    auto ca_key = new_key();
    auto ca = make_cert(ca_key.get(), "test ca", nullptr, nullptr, nullptr, true);
    auto server_key = new_key();
    auto signed_cert = make_cert(server_key.get(), "localhost", "DNS:localhost", ca.get(), ca_key.get(), false);
    auto stranger_key = new_key();
    auto self_signed = make_cert(stranger_key.get(), "localhost", "DNS:localhost", nullptr, nullptr, false);

    // The client trusts the system store only; the test points that store at its own CA.
    auto ca_file = std::filesystem::temp_directory_path() / ("twc-test-ca-" + std::to_string(getpid()) + ".pem");
    std::ofstream(ca_file) << pem(ca.get());
    setenv("SSL_CERT_FILE", ca_file.c_str(), 1);

    asio::io_context ioc;
    TlsServer trusted(ioc, pem(signed_cert.get()), pem(server_key.get()));
    TlsServer stranger(ioc, pem(self_signed.get()), pem(stranger_key.get()));

    struct Case {
        std::string url;
        std::string want_error_prefix;  // "" for success
    };
    const Case cases[] = {
        {"https://localhost:" + std::to_string(trusted.port()) + "/", ""},
        {"https://127.0.0.1:" + std::to_string(trusted.port()) + "/", "network error: TLS handshake with 127.0.0.1:"},
        {"https://localhost:" + std::to_string(stranger.port()) + "/", "network error: TLS handshake with localhost:"},
    };
    for (const auto& c : cases) {
        Client client;
        ASSERT_TRUE(client.set_url(c.url));
        auto done = run(ioc, client.execute("select 0"));
        if (c.want_error_prefix.empty()) {
            EXPECT_TRUE(done) << c.url << ": " << done.error().message;
        } else {
            ASSERT_FALSE(done) << c.url;
            EXPECT_TRUE(done.error().message.starts_with(c.want_error_prefix)) << done.error().message;
            EXPECT_NE(done.error().message.find("certificate verify failed"), std::string::npos)
                << done.error().message;
        }
    }
    ASSERT_FALSE(trusted.server_names.empty());
    EXPECT_EQ(trusted.server_names.front(), "localhost");

    // A kept-alive TLS connection serves the next query: what the server sends after the
    // handshake (session tickets) is not mistaken for bytes beyond an answer.
    Client client;
    ASSERT_TRUE(client.set_url("https://localhost:" + std::to_string(trusted.port()) + "/"));
    const std::size_t handshakes = trusted.server_names.size();
    for (const char* query : {"select 1", "select 2", "select 3"}) {
        auto done = run(ioc, client.execute(query));
        EXPECT_TRUE(done) << query << ": " << done.error().message;
    }
    EXPECT_EQ(trusted.server_names.size(), handshakes + 1);
    std::filesystem::remove(ca_file);
}

}  // namespace
}  // namespace tarnwick::clickhouse
