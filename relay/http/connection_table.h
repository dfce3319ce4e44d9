#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace corvane::relay {

// The open client connections, bounded per client address and in total, so that one address
// (or many idle ones) cannot use up the process's descriptors and lock everyone out. Thread-safe:
// connections come and go on every io thread. Made with std::make_shared: tickets keep it alive,
// since a connection may end after the server that admitted it.
class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
 public:
  struct Options {
    std::size_t max_total = 16384;
    std::size_t max_per_address = 512;
  };

  // A connection's place in the table; destroying it frees the place.
  class Ticket {
   public:
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    // The TLS handshake is done: the connection can no longer be ended to make room.
    void established();
    // An authenticated device session: it no longer counts against its address (many computers
    // share one address behind a NAT), only against the total.
    void authenticated();
    // How to end the connection when it must make room; called at most once, from any thread.
    void on_evict(std::function<void()> evict);

   private:
    friend class ConnectionTable;
    Ticket(std::shared_ptr<ConnectionTable> table, std::string key)
        : table_(std::move(table)), key_(std::move(key)) {}
    std::shared_ptr<ConnectionTable> table_;
    std::string key_;
    bool counted_per_address_ = true;
    bool handshaking_ = true;
    std::function<void()> evict_;
    std::list<Ticket*>::iterator in_handshake_;
  };

  explicit ConnectionTable(Options options) : options_(options) {}

  enum class Refusal { none, per_address, total };

  // A place for a new connection from key (address_key of its address), or null when it must be
  // refused (why says which cap). When the table is full, the oldest connection still in its
  // TLS handshake is ended to make room.
  std::unique_ptr<Ticket> admit(const std::string& key, Refusal* why = nullptr);

  std::size_t size() const;
  std::size_t count(const std::string& key) const;
  // Connections admitted since the table was made.
  std::size_t admitted() const;

 private:
  void release(Ticket& ticket);

  Options options_;
  mutable std::mutex mutex_;
  std::size_t total_ = 0;
  std::size_t admitted_ = 0;
  std::unordered_map<std::string, std::size_t> per_address_;
  std::list<Ticket*> handshaking_;  // oldest first
};

}  // namespace corvane::relay
