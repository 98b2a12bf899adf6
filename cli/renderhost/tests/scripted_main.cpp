// renderhost_scripted: the job server's pieces with the scripted task kind, run as a
// separate process by the tests.
//   claim INBOX THREADS OUT GO   waits for the file GO, then THREADS threads claim until
//                                the inbox is empty; OUT gets the job_id of every claim,
//                                one a line
//   process INBOX                claims one request and runs it; exit status 3 when there
//                                was none
//   transaction CLIP REL GO      opens a matte transaction over the clip's output REL,
//                                writes "run" into REL/run.png, creates GO.open, and
//                                commits once the file GO exists; exit status 3 when the
//                                commit finds the transaction settled by another
//   anything else                the job server's own command line (renderhost --inbox ...)
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <unistd.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/base/core/errors.h"
#include "backend/base/core/startup.h"
#include "backend/base/core/values.h"
#include "backend/base/jobs/process_owner.h"
#include "backend/base/mattes/matte_transaction.h"
#include "cli/renderhost/renderhost.h"
#include "cli/renderhost/tests/scripted_task.h"

namespace fs = std::filesystem;
namespace rh = tsy::renderhost;

namespace {

int claim(const fs::path& inbox, int threads, const fs::path& out, const fs::path& go) {
    while (!fs::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::mutex m;
    std::vector<std::string> ids;
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i)
        workers.emplace_back([&] {
            while (const auto req = rh::_claim_next(inbox)) {
                std::lock_guard<std::mutex> lock(m);
                ids.push_back(tsy::values::str(req->at("job_id")));
            }
        });
    for (auto& w : workers) w.join();
    std::ofstream file(out);
    for (const auto& id : ids) file << id << "\n";
    return file ? 0 : 1;
}

int process(const fs::path& inbox) {
    const auto req = rh::_claim_next(inbox);
    if (!req) return 3;
    rh::ServiceCache cache;
    rh::_process(*req, cache);
    return 0;
}

int transaction(const fs::path& clip, const std::string& rel, const fs::path& go) {
    tsy::matte_transaction::MatteRegenerateTransaction tx(clip, {rel}, "job");
    tx.begin();
    std::ofstream(clip / rel / "run.png") << "run";
    std::ofstream(go.string() + ".open") << tx.journal_id();
    while (!fs::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    try {
        tx.commit();
    } catch (const tsy::process_owner::LostHold& e) {
        std::cerr << e.what() << "\n";
        return 3;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    tsy::startup::init_process();
    renderhost_test::register_scripted_kind();
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 5 && args[0] == "claim") return claim(args[1], std::stoi(args[2]), args[3], args[4]);
        if (args.size() == 2 && args[0] == "process") return process(args[1]);
        if (args.size() == 4 && args[0] == "transaction") return transaction(args[1], args[2], args[3]);
    } catch (const std::exception& e) {
        std::cerr << "renderhost_scripted: " << tsy::describe_exception(e) << "\n";
        return 1;
    }
    int code = 1;
    try {
        code = rh::main(args);
    } catch (const std::exception& e) {
        std::cerr << "renderhost: " << tsy::describe_exception(e) << std::endl;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}
