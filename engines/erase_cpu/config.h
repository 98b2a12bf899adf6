#pragma once
// The run configuration of a quad-mask removal run: four sections whose fields are read
// and written by name. It is shared: the server keeps it and changes light fields in
// place, and the next run reads them from the same object.
#include <memory>

#include "backend/base/core/json.h"

namespace tsy::erase_cpu {

struct Config {
    Json video_model = Json::object();
    Json data = Json::object();
    Json system = Json::object();
    Json experiment = Json::object();
};

// A fresh configuration with every field's default. Needs the repository's
// configuration module (ModuleNotFoundError otherwise).
std::shared_ptr<Config> get_config();

// The defaults alone, without the module check.
Config default_config();

}  // namespace tsy::erase_cpu
