/*
 * Puts the awaitable client interface on top of callback-driven transfers. Starting a request
 * checks it, configures a Transfer and hands it to the process-wide driver; an Exchange then owns
 * that Transfer, and its calls suspend until the wanted part is there. Fetch chains the same steps
 * into one call. Clients hold nothing but settings, so copying one is cheap.
 */
#include "http/http_client.hpp"

#include "http/curl_driver.hpp"
#include "http/request_check.hpp"
#include "http/transfer.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <mutex>

namespace vornale::http {

namespace asio = boost::asio;

namespace {

// Turns the Transfer's callback into something to co_await and passes along the handler's own
// executor for it. The pointer is not owning: the Exchange must stay alive until the wait ends.
asio::awaitable<Outcome> wait_for(Transfer* t, Transfer::Want want) {
  // A named initiation: g++ 12 destroys temporaries of a co_await expression twice.
  auto initiation = [t, want](auto handler) {
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    t->wait(want, std::move(ex), Transfer::Handler(std::move(handler)));
  };
  Outcome o = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(initiation,
                                                                                           asio::use_awaitable);
  co_return o;
}

// The order matters: nothing reaches curl until the add at the end, so a refused request or a
// failed configure sends nothing.
Result<std::shared_ptr<Transfer>> begin(Request request, const ClientSettings& settings, bool keep_whole_body) {
  if (auto ok = check_request(request); !ok) return ok.failure();
  auto driver = Driver::get();
  if (!driver) return driver.failure();
  auto t = std::make_shared<Transfer>(**driver, keep_whole_body);
  if (auto ok = t->configure(std::move(request), settings); !ok) return ok.failure();
  (*driver)->add(t);
  return t;
}

}  // namespace

// Dropping the Exchange is enough to stop a request, which callers returning early on an error
// rely on.
Exchange::~Exchange() { t_->cancel(); }

void Exchange::cancel() { t_->cancel(); }

bool Exchange::ended_short() const { return t_->ended_short(); }

bool Exchange::body_cut() const { return t_->body_cut(); }

asio::awaitable<Result<ResponseHead>> Exchange::head() {
  Outcome o = co_await wait_for(t_.get(), Transfer::Want::HEAD);
  if (!o.ok) co_return fail(std::move(o.error));
  co_return std::move(o.head);
}

asio::awaitable<Result<std::string>> Exchange::read() {
  Outcome o = co_await wait_for(t_.get(), Transfer::Want::BODY);
  if (!o.ok) co_return fail(std::move(o.error));
  co_return std::move(o.data);
}

asio::awaitable<Result<std::string>> Exchange::read_all() {
  // One wake-up for the whole body, not one per piece the connection delivers.
  Outcome o = co_await wait_for(t_.get(), Transfer::Want::ALL);
  if (!o.ok) co_return fail(std::move(o.error));
  co_return std::move(o.data);
}

// Waits for room first, then hands over the whole chunk; the chunk's own size does not enter into
// the wait.
asio::awaitable<Result<void>> Exchange::write_body(std::string chunk) {
  Outcome o = co_await wait_for(t_.get(), Transfer::Want::SEND);
  if (!o.ok) co_return fail(std::move(o.error));
  t_->give_body(std::move(chunk));
  co_return Result<void>();
}

void Exchange::finish_body() { t_->finish_body(); }

// The driver is fetched just to report a curl startup failure here instead of at the first
// request.
Result<std::shared_ptr<Client>> Client::create(ClientSettings settings) {
  auto driver = Driver::get();
  if (!driver) return driver.failure();
  return std::make_shared<Client>(std::move(settings));
}

// Returns without waiting for the network, so connection errors show up later, from head or read.
Result<std::unique_ptr<Exchange>> Client::start(Request request) {
  auto t = begin(std::move(request), settings_, false);
  if (!t) return t.failure();
  return std::make_unique<Exchange>(std::move(*t));
}

// The Exchange is local to the coroutine, so a failure of head or body also cancels what is left
// of the request.
asio::awaitable<Result<Response>> Client::fetch(Request request) {
  auto t = begin(std::move(request), settings_, true);
  if (!t) co_return t.failure();
  Exchange x(std::move(*t));
  auto head = co_await x.head();
  if (!head) co_return head.failure();
  auto body = co_await x.read_all();
  if (!body) co_return body.failure();
  co_return Response{std::move(*head), std::move(*body), x.body_cut()};
}

// The client is deliberately left undeleted, so it stays usable while the process shuts down.
Client& shared_http_client() {
  static Client* client = [] {
    auto built = Client::create();
    if (built) return new Client(**built);
    // The fallback skips the driver check, so callers still get a client; if curl could not start,
    // each request then fails with that error.
    std::fprintf(stderr, "%s%s\n", SHARED_CLIENT_FALLBACK_TEXT, built.error().c_str());
    // The library's defaults: the system proxy settings, no timeouts.
    return new Client(ClientSettings{Proxy::SYSTEM, std::nullopt, std::nullopt, 10, true});
  }();
  return *client;
}

}  // namespace vornale::http
