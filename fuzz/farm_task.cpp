// The farm's task file: whatever bytes a task file holds, reading it gives the task or a
// refusal in words, never a crash; a task read keeps the keys it was read from.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "cli/farm_task/task_schema.h"
#include "fuzz/fuzz_support.h"

namespace ts = tsy::task_schema;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path file = tsy::fuzz::fresh_scratch("farm-task") / "task.json";
    tsy::fuzz::write_input(file, data, size);
    try {
        const ts::FarmTask task = ts::FarmTask::load(file);
        if (!task.document.is_object() || !task.params.is_object()) std::abort();
        if (task.task_type == ts::PIPELINE_JOB && (task.project.empty() || task.document.at("project") != task.project))
            std::abort();
        tsy::fuzz::same_after_round_trip(task.document);
    } catch (const std::exception&) {
        // A refused task fails its job in words.
    }
    return 0;
}
