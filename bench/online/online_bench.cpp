// Online services benchmark (measures, never gates).
//
//   build/bench/online/online_bench [MiB] [runs]
//
// Serves a signed installer of MiB mebibytes (default 200) from the loopback HTTPS server
// and downloads it `runs` times (default 3) with download_update_installer, each in a
// child process of its own, and as often with `curl -o`, alternating, so both see the same
// server and machine state. Prints the best throughput of each, their ratio, and the peak
// resident memory of each process (ours also as the growth during the download). Then
// times the product page parser on a 2 MiB page.
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "app_update/update_commands.h"
#include "core/dispatcher.h"
#include "core/runtime.h"
#include "shop_product/parser.h"
#include "support/https_server.h"

namespace {

using namespace corvalt;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

class CountingSink : public EventSink {
  public:
    bool emit(std::string_view, const Json&) override {
        ++count;
        return true;
    }
    std::atomic<long> count{0};
};

// Child mode: one download through the real command; prints seconds, RSS before and peak.
int download_once(const std::string& url, const std::string& ca, const std::string& key_file,
                  const std::string& cache) {
    Runtime runtime(2);
    Dispatcher dispatcher(runtime.executor());
    CountingSink events;
    app_update::UpdateSettings s;
    s.ca_file = ca;
    std::ifstream in(key_file);
    s.installer_public_key.assign(std::istreambuf_iterator<char>(in), {});
    s.cache_dir = fs::path(cache);
    app_update::register_update_commands(dispatcher, events, nullptr, s);
    const long before = peak_rss_kib();
    std::promise<CommandResult> answer;
    const auto start = Clock::now();
    dispatcher.invoke("download_update_installer", CommandPayload{Json{{"url", url}}, false},
                      [&](CommandResult r) { answer.set_value(std::move(r)); });
    CommandResult r = answer.get_future().get();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!r) {
        std::fprintf(stderr, "download failed: %s\n", r.error().c_str());
        return 1;
    }
    std::printf("%f %ld %ld %ld\n", seconds, before, peak_rss_kib(), events.count.load());
    return 0;
}

struct Run {
    double seconds = 0;
    long peak_kib = 0;
    std::string out;
};

// Runs a program, capturing its standard output, its wall time and its peak RSS.
Run measure(std::vector<std::string> args) {
    int pipefd[2];
    if (pipe(pipefd) != 0) std::abort();
    const auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(pipefd[1]);
    Run run;
    char buf[512];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;)
        run.out.append(buf, static_cast<std::size_t>(n));
    close(pipefd[0]);
    int status = 0;
    rusage u{};
    wait4(pid, &status, 0, &u);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.peak_kib = u.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", args[0].c_str());
        std::exit(1);
    }
    return run;
}

// A product page of about `size` bytes: markup and scripts with quoted strings and image
// addresses throughout, and the item's data near the end.
std::string product_page(std::size_t size) {
    std::string page =
        "<!DOCTYPE html><html><head><meta "
        "charset=\"utf-8\"><title>塔洛跑轮计数器-淘宝网</title></head><body>";
    std::mt19937 rng(7);
    for (int i = 0; page.size() < size - 2000; ++i) {
        page += "<div class=\"item-" + std::to_string(rng() % 1000) + "\" data-spm=\"a1z10." +
                std::to_string(i) + "\"><a href=\"//shop.example/" + std::to_string(rng()) +
                "\">推荐商品 " + std::to_string(i) + "</a>";
        if (i % 40 == 0)
            page += "<img src=\"//img.alicdn.com/imgextra/i" + std::to_string(i) +
                    ".jpg_220x220.jpg?v=1\">";
        page += "</div>\n";
    }
    page += R"(<script>var g_config = {"itemTitle":"Tallo Davoduz 塔洛跑轮蓝牙计数器 \/ 宠物跑轮",
        "priceText":"¥ 59.00","sendCity":"浙江 杭州","postage":"快递 免邮",
        "auctionImages":["//img.alicdn.com/imgextra/a.jpg","//img.alicdn.com/imgextra/b.jpg"]};</script></body></html>)";
    return page;
}

void bench_parser() {
    const std::string page = product_page(2u << 20);
    std::vector<double> ms;
    std::size_t images = 0;
    for (int i = 0; i < 15; ++i) {
        const auto start = Clock::now();
        auto d = shop_product::parse_product_html(page, "https://item.taobao.com/item.htm?id=1");
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        images = d ? d->images.size() : 0;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("product page parse: %.2f MiB page, median %.2f ms, best %.2f ms (%zu images)\n",
                static_cast<double>(page.size()) / (1 << 20), ms[ms.size() / 2], ms.front(),
                images);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--download-once")
        return download_once(argv[2], argv[3], argv[4], argv[5]);

    const int mib = argc > 1 ? std::atoi(argv[1]) : 200;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    testing::HttpsServer server;
    const std::string key = server.make_signing_key();
    const fs::path installer = server.root() / "dl" / "Corvalt-bench.deb";
    {
        fs::create_directories(installer.parent_path());
        std::ofstream out(installer, std::ios::binary);
        std::mt19937_64 rng(1);
        std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
        for (int i = 0; i < mib; ++i) {
            for (auto& w : block) w = rng();
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(block.size() * 8));
        }
    }
    server.sign(installer);
    const std::string url = server.url("/dl/Corvalt-bench.deb");
    const fs::path work = testing::make_temp_dir("corvalt-online-bench-");
    const std::string key_file = (server.dir() / "signing.pub.pem").string();

    Run best_ours, best_curl;
    long growth_kib = 0, events = 0;
    for (int i = 0; i < runs; ++i) {
        Run curl = measure({"curl", "-s", "-o", (work / "curl.deb").string(), "--cacert",
                            server.ca().string(), url});
        Run ours = measure({"/proc/self/exe", "--download-once", url, server.ca().string(),
                            key_file, (work / "cache").string()});
        double s = 0;
        long before = 0, peak = 0;
        std::sscanf(ours.out.c_str(), "%lf %ld %ld %ld", &s, &before, &peak, &events);
        ours.seconds = s;  // the download alone, without the child's start-up
        if (best_ours.seconds == 0 || ours.seconds < best_ours.seconds) best_ours = ours;
        if (best_curl.seconds == 0 || curl.seconds < best_curl.seconds) best_curl = curl;
        growth_kib = std::max(growth_kib, peak - before);
    }
    const double bytes = static_cast<double>(mib) * (1 << 20);
    const double ours_mib_s = bytes / best_ours.seconds / (1 << 20);
    const double curl_mib_s = bytes / best_curl.seconds / (1 << 20);
    std::printf("installer download: %d MiB, best of %d runs each\n", mib, runs);
    std::printf(
        "  download_update_installer: %7.1f MiB/s  peak RSS %6.1f MiB  (growth during the download "
        "%.1f MiB, %ld progress events)\n",
        ours_mib_s, best_ours.peak_kib / 1024.0, growth_kib / 1024.0, events);
    std::printf("  curl -o                  : %7.1f MiB/s  peak RSS %6.1f MiB\n", curl_mib_s,
                best_curl.peak_kib / 1024.0);
    std::printf("  throughput ratio (ours / curl): %.2f\n", ours_mib_s / curl_mib_s);
    fs::remove_all(work);

    bench_parser();
    return 0;
}
