#include "dispatch/dispatcher.hpp"

#include "dispatch/ordered_reply.hpp"
#include "support/runtime.hpp"

#include <cstdio>

namespace vornale {

std::string command_not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

Dispatcher::Dispatcher(std::vector<CommandRow> rows) : rows_(std::move(rows)) {
  for (const auto& row : rows_) {
    if (row.name.size() < COMMAND_NAME_MIN || row.name.size() > COMMAND_NAME_MAX) {
      std::fprintf(stderr, "[dispatch] command name out of range: %.*s\n", static_cast<int>(row.name.size()),
                   row.name.data());
      continue;
    }
    by_length_[row.name.size()].push_back(&row);
  }
}

const CommandRow* Dispatcher::find(std::string_view name) const {
  if (name.size() < COMMAND_NAME_MIN || name.size() > COMMAND_NAME_MAX) return nullptr;
  for (const CommandRow* row : by_length_[name.size()]) {
    if (row->name == name) return row;
  }
  return nullptr;
}

namespace {

void answer(const Invoke& invoke, Reply reply) {
  if (!invoke.responder) return;
  if (!reply.ok()) return invoke.responder->reject(reply.error());
  if (auto text = ordered_reply_text(reply.value())) return invoke.responder->resolve(std::move(*text));
  // Results may carry outside bytes (a Latin-1 file name): invalid UTF-8 becomes U+FFFD instead of throwing
  // after the handler already ran, so the page always gets the command's answer.
  invoke.responder->resolve(reply.value().dump(-1, ' ', false, Json::error_handler_t::replace));
}

boost::asio::awaitable<void> async_entry_task(Invoke invoke, AsyncBody body) {
  Reply reply = fail("");
  try {
    Args args(invoke);
    reply = co_await body(args);
  } catch (const std::exception& e) {
    // A handler that throws still answers its call; the page must never wait forever.
    reply = fail(std::string("internal error: ") + e.what());
  }
  answer(invoke, std::move(reply));
}

}  // namespace

void run_sync_entry(Invoke&& invoke, SyncBody body) {
  Reply reply = fail("");
  try {
    Args args(invoke);
    reply = body(args);
  } catch (const std::exception& e) {
    reply = fail(std::string("internal error: ") + e.what());
  }
  answer(invoke, std::move(reply));
}

void run_sync_entry_on_worker(Invoke&& invoke, SyncBody body) {
  boost::asio::post(Runtime::global().blocking_executor(),
                    [invoke = std::move(invoke), body]() mutable { run_sync_entry(std::move(invoke), body); });
}

void run_async_entry(Invoke&& invoke, AsyncBody body) {
  Runtime::global().spawn(async_entry_task(std::move(invoke), body));
}

bool Dispatcher::dispatch(Invoke&& invoke) const {
  const CommandRow* row = find(invoke.command);
  if (!row) return false;
  if (row->mode == Mode::SYNC && row->on_worker) run_sync_entry_on_worker(std::move(invoke), row->sync);
  else if (row->mode == Mode::SYNC) run_sync_entry(std::move(invoke), row->sync);
  else run_async_entry(std::move(invoke), row->async);
  return true;
}

}  // namespace vornale
