// Precompiled for the test program: a test unit spends most of its time in these (the app
// fixture alone is half of a command test). Kept in a file so that a change here rebuilds
// the precompiled header.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assistant/engine/engine.hpp"
#include "assistant/records/run.hpp"
#include "config/capabilities.hpp"
#include "db/workspace_db.hpp"
#include "json/codec.hpp"
#include "platform/process.hpp"
#include "support/model_server.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "util/http.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"
