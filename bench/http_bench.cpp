// In-process timing of `fetch_sub`: from the call handed to the dispatcher to its answer (a JSON
// value holding the whole body), against `curl --compressed -o /dev/null` on the same address.
// Built and run by bench/http-bench.sh:  http-bench-fetch URL [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "commands/dispatch.h"

using Clock = std::chrono::steady_clock;

static double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

static double fetch_once(const std::string& url, std::size_t* body_size) {
    auto promise = std::make_shared<std::promise<bolk::Reply>>();
    auto future = promise->get_future();
    bolk::Call call;
    call.cmd = "fetch_sub";
    call.args = {{"url", url}};
    call.respond = [promise](bolk::Reply r) { promise->set_value(std::move(r)); };
    auto t0 = Clock::now();
    bolk::dispatch_command(call);
    bolk::Reply r = future.get();
    double ms = ms_since(t0);
    if (!r.ok) {
        std::fprintf(stderr, "fetch_sub failed: %s\n", r.error.c_str());
        std::exit(1);
    }
    *body_size = r.value["body"].get_ref<const std::string&>().size();
    return ms;
}

static double curl_once(const std::string& url) {
    std::string cmd = "curl -s --compressed -o /dev/null '" + url + "'";
    auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "curl failed\n");
        std::exit(1);
    }
    return ms_since(t0);
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s URL [runs]\n", argv[0]);
        return 2;
    }
    const std::string url = argv[1];
    const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
    std::vector<double> ours, theirs;
    std::size_t size = 0;
    fetch_once(url, &size);  // warm-up: first libcurl and TLS initialisation
    curl_once(url);
    for (int i = 0; i < runs; ++i) {  // interleaved, so both see the same machine load
        ours.push_back(fetch_once(url, &size));
        theirs.push_back(curl_once(url));
    }
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    auto med = [](const std::vector<double>& v) { return v[v.size() / 2]; };
    std::printf("body %zu bytes, %d runs\n", size, runs);
    std::printf("fetch_sub in process: min %.1f ms, median %.1f ms\n", ours.front(), med(ours));
    std::printf("curl --compressed (whole process): min %.1f ms, median %.1f ms\n", theirs.front(),
                med(theirs));
    std::printf("ratio fetch_sub/curl: min %.2f, median %.2f (goal <= 1.5)\n",
                ours.front() / theirs.front(), med(ours) / med(theirs));
    return 0;
}
