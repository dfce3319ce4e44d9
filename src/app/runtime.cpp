#include "app/runtime.h"

namespace corvane::app {

Runtime::Runtime() : work_(boost::asio::make_work_guard(io_)) {
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& thread : threads_) thread.join();
  pool_.stop();
  pool_.join();
}

}  // namespace corvane::app
