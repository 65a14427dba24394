/*
 * Tells whether an executor already runs its handlers one at a time, and wraps it in a strand when
 * it does not. Serial means one of two strand types, recognised by the exact type held in the
 * any_io_executor, or a context that carries a marker service. SerialExecutor keeps what is
 * serial, while OwnSerialExecutor first takes the strand off and decides by what lies beneath.
 */
#include "net/serial_executor.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

namespace zolmer::net {
namespace {

namespace asio = boost::asio;

// Its presence in a context is the mark; it holds nothing.
class OneThreadMark : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit OneThreadMark(asio::execution_context& ctx) : service(ctx) {}

 private:
  void shutdown() override {}
};

bool OnMarkedContext(const asio::any_io_executor& executor) {
  // has_service only looks the mark up; use_service would create it and so mark each context that
  // is asked about.
  return asio::has_service<OneThreadMark>(asio::query(executor, asio::execution::context));
}

using IoStrand = asio::strand<asio::io_context::executor_type>;
using AnyStrand = asio::strand<asio::any_io_executor>;

// The executor a strand runs on, or `executor` itself when it is no strand of ours.
asio::any_io_executor Unwrapped(const asio::any_io_executor& executor) {
  if (const auto* s = executor.target<AnyStrand>()) return s->get_inner_executor();
  if (const auto* s = executor.target<IoStrand>()) return s->get_inner_executor();
  return executor;
}

asio::any_io_executor NewStrand(const asio::any_io_executor& executor) {
  // target() matches the exact type held, so an executor of another kind gets a strand over the
  // type-erased executor below.
  if (const auto* io = executor.target<asio::io_context::executor_type>()) {
    return IoStrand(*io);
  }
  return asio::make_strand(executor);
}

}  // namespace

void MarkOneThread(asio::io_context& ctx) {
  // make_service throws if the service is already there; the check lets a context be marked twice.
  if (!asio::has_service<OneThreadMark>(ctx)) asio::make_service<OneThreadMark>(ctx);
}

bool IsSerial(const asio::any_io_executor& executor) {
  return executor.target<IoStrand>() != nullptr || executor.target<AnyStrand>() != nullptr ||
         OnMarkedContext(executor);
}

asio::any_io_executor SerialExecutor(const asio::any_io_executor& executor) {
  if (IsSerial(executor)) return executor;
  return NewStrand(executor);
}

asio::any_io_executor OwnSerialExecutor(const asio::any_io_executor& executor) {
  asio::any_io_executor base = Unwrapped(executor);
  if (OnMarkedContext(base)) return base;
  return NewStrand(base);
}

}  // namespace zolmer::net
