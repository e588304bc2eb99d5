// What the camera tools and hx_replay share about a report, under the names the tools use: the
// flight recorder's pieces live beside the driver, where the launcher's backend takes them too.
#pragma once

#include "driver/flight.h"

namespace hx::cli {

using hx::driver::error_table;
using hx::driver::file_text;
using hx::driver::LOG_ATTACHMENT;
using hx::driver::ORIGINALS_PREFIX;
using hx::driver::RecordedRelease;
using hx::driver::ReplayedRelease;
using hx::driver::restore_originals;
using hx::driver::SETTINGS_ATTACHMENT;

}  // namespace hx::cli
