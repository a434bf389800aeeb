// The exchange as both client libraries run it: the first hop checked here, each redirect judged
// here, the gate's place held from the first hop to the answer.
#include <memory>

#include "net/exchange_rules.h"
#include "net/hop.h"
#include "net/http_exchange.h"

namespace bolk::net {
namespace {

using Clock = std::chrono::steady_clock;

// Shared by every hop's completion. timeout is kept until the gate admits the exchange, and only
// then becomes the deadline that all of its hops share.
struct Exchange {
    HopRequest hop;
    std::chrono::milliseconds timeout;
    Clock::time_point deadline;
    int redirects = 0;
    ExchangeGate* gate = nullptr;
    ExchangeDone done;
};

// The gate's place is given back before done runs. leave may start the next waiting exchange on
// this same thread.
void finish(const std::shared_ptr<Exchange>& x, Expected<HttpResponse> result) {
    ExchangeDone done = std::move(x->done);
    x->gate->leave();
    done(std::move(result));
}

void send(const std::shared_ptr<Exchange>& x) {
    start_hop(x->hop, x->deadline, [x](HopResult r) {
        if (r.failure) return finish(x, Expected<HttpResponse>::failure(std::move(*r.failure)));
        if (!r.redirect_to) return finish(x, std::move(r.response));
        // redirects++ passes the count so far and then counts this redirect. follow_redirect
        // rewrites x->hop in place, so send continues with the new address.
        auto followed = follow_redirect(x->hop, x->redirects++, r.redirect_status, *r.redirect_to);
        if (!followed) return finish(x, Expected<HttpResponse>::failure(followed.error()));
        send(x);
    });
}

}  // namespace

void ExchangeGate::enter(std::function<void()> start) {
    {
        std::lock_guard lk(mu_);
        // At the limit, the start is queued and later run by leave, on the thread of an exchange
        // that finishes.
        if (active_ >= limit_) {
            waiting_.push_back(std::move(start));
            return;
        }
        ++active_;
        peak_ = std::max(peak_, active_);
    }
    start();
}

void ExchangeGate::leave() {
    std::function<void()> next;
    {
        std::lock_guard lk(mu_);
        // active_ drops only when nobody is waiting. Otherwise the first waiter inherits the place
        // and active_ stays the same.
        if (waiting_.empty()) {
            --active_;
            return;
        }
        next = std::move(waiting_.front());
        waiting_.pop_front();
    }
    next();  // takes over the place of the one that left
}

std::size_t ExchangeGate::peak() const {
    std::lock_guard lk(mu_);
    return peak_;
}

void start_exchange(HttpRequest request, ExchangeGate& gate, ExchangeDone done) {
    auto first = first_hop(request.url, request.method, request.body, request.headers);
    // A first hop that fails its checks fails at once, without entering the gate.
    if (!first) return done(Expected<HttpResponse>::failure(first.error()));
    auto x = std::make_shared<Exchange>();
    x->hop = std::move(*first);
    x->timeout = request.timeout;
    x->gate = &gate;
    x->done = std::move(done);
    // The deadline starts when the gate admits the exchange, so time spent waiting in the queue
    // does not count against the timeout.
    gate.enter([x] {
        x->deadline = Clock::now() + x->timeout;
        send(x);
    });
}

}  // namespace bolk::net
