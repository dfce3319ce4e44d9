#include "relay/http/client_documents.h"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/use_nothrow.h"
#include "relay/auth/oauth_text.h"

namespace corvane::relay {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::uint32_t kHeaderLimit = 8 * 1024;

struct V4Block {
  std::uint32_t base;
  unsigned bits;
};

// Special-purpose IPv4 blocks (RFC 6890 and its successors) that are no public host.
constexpr std::array<V4Block, 14> kNotPublicV4 = {{
    {0x00000000, 8},   // "this network"
    {0x0A000000, 8},   // private
    {0x64400000, 10},  // carrier-grade NAT
    {0x7F000000, 8},   // loopback
    {0xA9FE0000, 16},  // link-local
    {0xAC100000, 12},  // private
    {0xC0000000, 24},  // protocol assignments
    {0xC0000200, 24},  // documentation
    {0xC0A80000, 16},  // private
    {0xC6120000, 15},  // benchmarking
    {0xC6336400, 24},  // documentation
    {0xCB007100, 24},  // documentation
    {0xE0000000, 4},   // multicast
    {0xF0000000, 4},   // reserved and broadcast
}};

bool public_v4(std::uint32_t a) {
  for (const auto& block : kNotPublicV4) {
    std::uint32_t mask = block.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - block.bits);
    if ((a & mask) == block.base) return false;
  }
  return true;
}

std::uint32_t v4_at(const asio::ip::address_v6::bytes_type& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}

bool public_v6(const asio::ip::address_v6& a) {
  if (a.is_unspecified() || a.is_loopback() || a.is_link_local() || a.is_site_local() ||
      a.is_multicast())
    return false;
  const auto b = a.to_bytes();
  auto starts = [&](std::initializer_list<unsigned> prefix) {
    std::size_t i = 0;
    for (unsigned byte : prefix)
      if (b[i++] != byte) return false;
    return true;
  };
  // Forms that carry an IPv4 address reach that address: judged by it.
  if (a.is_v4_mapped()) return public_v4(v4_at(b, 12));
  if (starts({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})) return false;  // IPv4-compatible, deprecated
  if (starts({0x00, 0x64, 0xff, 0x9b})) return public_v4(v4_at(b, 12));  // NAT64
  if (starts({0x20, 0x02})) return public_v4(v4_at(b, 2));               // 6to4
  if ((b[0] & 0xfe) == 0xfc) return false;                               // unique local
  if (starts({0x20, 0x01, 0x0d, 0xb8})) return false;                    // documentation
  if (starts({0x01, 0x00, 0, 0, 0, 0, 0, 0})) return false;              // discard
  return true;
}

std::string fetch_error(std::string_view why) {
  return "the client's metadata document " + std::string(why);
}

// One fetch, its sockets and its deadline, on one strand.
struct Fetch {
  Fetch(const asio::any_io_executor& ex, ssl::context& tls)
      : resolver(ex), stream(ex, tls), timer(ex) {}
  tcp::resolver resolver;
  ssl::stream<tcp::socket> stream;
  asio::steady_timer timer;
  bool timed_out = false;
};

asio::awaitable<Result<ClientMetadata>> run_fetch(std::shared_ptr<Fetch> f, std::string url,
                                                  UriParts uri,
                                                  HttpsClientDocuments::Options options) {
  f->timer.expires_after(options.timeout);
  f->timer.async_wait([f](error_code ec) {
    if (ec) return;
    f->timed_out = true;
    f->resolver.cancel();
    error_code ignored;
    f->stream.next_layer().close(ignored);
  });
  const auto late = [&] { return make_error(fetch_error("did not arrive in time")); };
  const std::string port = std::to_string(uri.port.value_or(443));
  auto [resolved_ec, results] = co_await f->resolver.async_resolve(uri.host, port, use_nothrow);
  if (f->timed_out) co_return late();
  if (resolved_ec) co_return make_error(fetch_error("is on a host that cannot be resolved"));
  // Connected only to what passed the filter: the name is never resolved again.
  std::vector<tcp::endpoint> allowed;
  for (const auto& entry : results) {
    if (options.allow_private_addresses || is_public_address(entry.endpoint().address()))
      allowed.push_back(entry.endpoint());
  }
  if (allowed.empty()) co_return make_error(fetch_error("is not on a public address"));
  bool connected = false;
  for (const auto& endpoint : allowed) {
    error_code ignored;
    f->stream.next_layer().close(ignored);
    auto [ec] = co_await f->stream.next_layer().async_connect(endpoint, use_nothrow);
    if (f->timed_out) co_return late();
    if (!ec) {
      connected = true;
      break;
    }
  }
  if (!connected) co_return make_error(fetch_error("cannot be reached"));
  error_code literal_ec;
  (void)asio::ip::make_address(uri.host, literal_ec);
  if (literal_ec) SSL_set_tlsext_host_name(f->stream.native_handle(), uri.host.c_str());
  f->stream.set_verify_mode(ssl::verify_peer);
  f->stream.set_verify_callback(ssl::host_name_verification(uri.host));
  auto [handshake_ec] = co_await f->stream.async_handshake(ssl::stream_base::client, use_nothrow);
  if (f->timed_out) co_return late();
  if (handshake_ec) co_return make_error(fetch_error("is not served over valid TLS"));

  http::request<http::empty_body> req{http::verb::get, uri.path_and_rest, 11};
  req.set(http::field::host, uri.port ? uri.host + ":" + port : uri.host);
  req.set(http::field::accept, "application/json");
  req.set(http::field::user_agent, "corvane-relay");
  req.set(http::field::connection, "close");
  auto [write_ec, written] = co_await http::async_write(f->stream, req, use_nothrow);
  (void)written;
  if (f->timed_out) co_return late();
  if (write_ec) co_return make_error(fetch_error("cannot be reached"));
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(options.max_bytes);
  auto [read_ec, read] = co_await http::async_read(f->stream, buffer, parser, use_nothrow);
  (void)read;
  f->timer.cancel();
  if (f->timed_out) co_return late();
  if (read_ec == http::error::body_limit)
    co_return make_error(
        fetch_error("is larger than " + std::to_string(options.max_bytes) + " bytes"));
  if (read_ec) co_return make_error(fetch_error("could not be read"));
  const auto& res = parser.get();
  if (res.result_int() != 200)
    co_return make_error(fetch_error("answered HTTP " + std::to_string(res.result_int())));
  auto parsed = parse_client_metadata(res.body(), MetadataSource::document, url);
  if (auto* error = std::get_if<MetadataError>(&parsed)) co_return make_error(error->description);
  co_return std::get<ClientMetadata>(std::move(parsed));
}

}  // namespace

bool is_public_address(const asio::ip::address& address) {
  if (address.is_v4()) return public_v4(address.to_v4().to_uint());
  return public_v6(address.to_v6());
}

HttpsClientDocuments::HttpsClientDocuments(asio::io_context& io, Options options)
    : io_(io), options_(std::move(options)), tls_(ssl::context::tls_client) {
  error_code ec;
  tls_.set_default_verify_paths(ec);
  if (!options_.extra_ca_pem.empty())
    tls_.add_certificate_authority(asio::buffer(options_.extra_ca_pem), ec);
}

void HttpsClientDocuments::remember(const std::string& url, const Result<ClientMetadata>& result) {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (cache_.size() >= options_.max_cached) {
    std::erase_if(cache_, [&](const auto& entry) { return entry.second.until <= now; });
    if (cache_.size() >= options_.max_cached) cache_.clear();
  }
  cache_.insert_or_assign(url,
                          Cached{result, now + (result ? options_.keep : options_.keep_refusal)});
}

void HttpsClientDocuments::fetch(std::string url,
                                 std::function<void(Result<ClientMetadata>)> done) {
  {
    std::unique_lock lock(mutex_);
    auto it = cache_.find(url);
    if (it != cache_.end() && it->second.until > std::chrono::steady_clock::now()) {
      Result<ClientMetadata> kept = it->second.result;
      lock.unlock();
      done(std::move(kept));
      return;
    }
  }
  auto uri = parse_uri(url);
  if (!uri || uri->scheme != "https" || uri->host.empty()) {
    done(make_error(fetch_error("is not at an https address")));
    return;
  }
  auto strand = asio::make_strand(io_);
  auto state = std::make_shared<Fetch>(strand, tls_);
  auto finish = std::make_shared<std::function<void(Result<ClientMetadata>)>>(
      [this, url, done = std::move(done)](Result<ClientMetadata> result) {
        remember(url, result);
        done(std::move(result));
      });
  asio::co_spawn(
      strand,
      [state, url, uri = std::move(*uri), options = options_,
       finish]() mutable -> asio::awaitable<void> {
        Result<ClientMetadata> result =
            co_await run_fetch(std::move(state), std::move(url), std::move(uri), options);
        auto once = std::exchange(*finish, nullptr);
        once(std::move(result));
      },
      [finish](const std::exception_ptr& failed) {
        if (failed && *finish) (*finish)(make_error(fetch_error("could not be read")));
      });
}

}  // namespace corvane::relay
