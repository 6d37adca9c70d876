// The real folders standing for "/dev" and "/sys/class/video4linux", and the files in them.
#pragma once

#include <string>

#include "model.h"

namespace fv {

// Makes the folders (and a file per listed entry) if they are not there yet.
void ensure_folders(State& s);
void remove_folders(State& s);
// Creating then chmod-ing gives IN_CREATE then IN_ATTRIB, the order devtmpfs shows (measured).
void create_file(State& s, const std::string& name, bool chmod_after);
// chmod then unlink gives IN_ATTRIB then IN_DELETE, as devtmpfs does at unplug (measured).
void remove_file(State& s, const std::string& name);

}  // namespace fv
