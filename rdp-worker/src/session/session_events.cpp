#include "session/session_events.hpp"

#include <optional>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace worker {

namespace asio = boost::asio;

struct SessionSources::State {
    std::shared_ptr<ServerReader> server;
    std::shared_ptr<StdinLineReader> in;
    LineBuffer line;
    bool pdu_pending = false;
    bool line_pending = false;
    std::optional<errors::Result<ServerPdu>> pdu_result;
    std::optional<tv::expected<std::size_t, std::error_code>> line_result;
    std::optional<asio::steady_timer> wake;
    std::mt19937 rng{std::random_device{}()};
};

namespace {

// Each read runs as a task of its own that holds the state, so a read still pending when the
// session ends touches nothing that is gone.
asio::awaitable<void> pdu_task(std::shared_ptr<SessionSources::State> st) {
    auto result = co_await st->server->next_pdu();
    st->pdu_result.emplace(std::move(result));
    st->pdu_pending = false;
    if (st->wake) st->wake->cancel();
}

asio::awaitable<void> line_task(std::shared_ptr<SessionSources::State> st) {
    auto result = co_await st->in->read_line(st->line);
    st->line_result.emplace(std::move(result));
    st->line_pending = false;
    if (st->wake) st->wake->cancel();
}

}  // namespace

SessionSources::SessionSources(std::shared_ptr<ServerReader> server,
                               std::shared_ptr<StdinLineReader> in)
    : state_(std::make_shared<State>()) {
    state_->server = std::move(server);
    state_->in = std::move(in);
}

SessionSources::~SessionSources() = default;

LineBuffer& SessionSources::line_buffer() { return state_->line; }

asio::awaitable<SessionEvent> next_session_event(SessionSources& sources) {
    auto st = sources.state_;
    auto executor = co_await asio::this_coro::executor;
    if (!st->wake) st->wake.emplace(executor);
    if (!st->pdu_pending && !st->pdu_result) {
        st->pdu_pending = true;
        asio::co_spawn(executor, pdu_task(st), asio::detached);
    }
    if (!st->line_pending && !st->line_result) {
        // A line already whole in the reader's buffer needs no task of its own.
        if (auto ready = st->in->read_buffered_line(st->line)) {
            st->line_result.emplace(std::move(*ready));
        } else {
            st->line_pending = true;
            asio::co_spawn(executor, line_task(st), asio::detached);
        }
    }
    std::bernoulli_distribution coin(0.5);
    for (;;) {
        const bool server_first = coin(st->rng);
        for (int look = 0; look < 2; ++look) {
            const bool server = (look == 0) == server_first;
            if (server && st->pdu_result) {
                auto r = std::move(*st->pdu_result);
                st->pdu_result.reset();
                if (r) co_return event::PduReady{std::move(*r)};
                co_return event::PduFailed{std::move(r).error()};
            }
            if (!server && st->line_result) {
                auto r = std::move(*st->line_result);
                st->line_result.reset();
                if (r) co_return event::LineRead{*r};
                co_return event::LineFailed{r.error()};
            }
        }
        st->wake->expires_at(asio::steady_timer::time_point::max());
        (void)co_await st->wake->async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace worker
