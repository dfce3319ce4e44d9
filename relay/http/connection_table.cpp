#include "relay/http/connection_table.h"

namespace corvane::relay {

ConnectionTable::Ticket::~Ticket() { table_->release(*this); }

void ConnectionTable::Ticket::established() {
  std::lock_guard lock(table_->mutex_);
  if (!handshaking_) return;
  handshaking_ = false;
  table_->handshaking_.erase(in_handshake_);
  evict_ = nullptr;
}

void ConnectionTable::Ticket::authenticated() {
  std::lock_guard lock(table_->mutex_);
  if (!counted_per_address_) return;
  counted_per_address_ = false;
  auto it = table_->per_address_.find(key_);
  if (it != table_->per_address_.end() && --it->second == 0) table_->per_address_.erase(it);
}

void ConnectionTable::Ticket::on_evict(std::function<void()> evict) {
  std::lock_guard lock(table_->mutex_);
  if (handshaking_) evict_ = std::move(evict);
}

std::unique_ptr<ConnectionTable::Ticket> ConnectionTable::admit(const std::string& key,
                                                                Refusal* why) {
  if (why != nullptr) *why = Refusal::none;
  std::function<void()> evict;
  std::unique_ptr<Ticket> ticket;
  {
    std::lock_guard lock(mutex_);
    std::size_t& mine = per_address_[key];
    if (mine >= options_.max_per_address) {
      if (why != nullptr) *why = Refusal::per_address;
      return nullptr;
    }
    if (total_ >= options_.max_total) {
      if (handshaking_.empty()) {
        if (mine == 0) per_address_.erase(key);
        if (why != nullptr) *why = Refusal::total;
        return nullptr;
      }
      // The oldest unfinished handshake gives way: it has cost the least and is the likeliest
      // to be an attacker's. Its place is freed when its session ends.
      Ticket* oldest = handshaking_.front();
      handshaking_.pop_front();
      oldest->handshaking_ = false;
      evict = std::move(oldest->evict_);
      oldest->evict_ = nullptr;
    }
    ++mine;
    ++total_;
    ++admitted_;
    ticket.reset(new Ticket(shared_from_this(), key));
    handshaking_.push_back(ticket.get());
    ticket->in_handshake_ = std::prev(handshaking_.end());
  }
  if (evict) evict();
  return ticket;
}

void ConnectionTable::release(Ticket& ticket) {
  std::lock_guard lock(mutex_);
  if (ticket.handshaking_) handshaking_.erase(ticket.in_handshake_);
  --total_;
  if (ticket.counted_per_address_) {
    auto it = per_address_.find(ticket.key_);
    if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
  }
}

std::size_t ConnectionTable::size() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::size_t ConnectionTable::admitted() const {
  std::lock_guard lock(mutex_);
  return admitted_;
}

std::size_t ConnectionTable::count(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = per_address_.find(key);
  return it == per_address_.end() ? 0 : it->second;
}

}  // namespace corvane::relay
