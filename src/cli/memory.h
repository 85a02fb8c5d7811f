// The memory commands for people: save, search, list, stats, forget, wipe, init and
// doctor. Each runs one or a few Store operations on the opened store and prints its
// result on standard output; a failing operation throws its Error (the process entry
// prints it) and the command prints no success line.
#pragma once

#include <string>
#include <vector>

#include "cli/cli.h"
#include "storage/store.h"

namespace quorvanel::cli::memory {

// Splits at every ',' and trims white space from each piece; empty pieces stay (",,"
// gives an empty piece, "" gives one empty piece).
std::vector<std::string> split_comma_list(const std::string& text);

void cmd_save(const storage::Store& store, const Save& args);
void cmd_search(const storage::Store& store, const Search& args);
void cmd_list(const storage::Store& store, const List& args);
void cmd_stats(const storage::Store& store);
void cmd_doctor(const storage::Store& store);
void cmd_init(const storage::Store& store);
void cmd_forget(const storage::Store& store, const Forget& args);
// Without --force only prints a hint; with it deletes every memory, its full-text and
// vector rows, every session and every observation (triples stay).
void cmd_wipe(const storage::Store& store, const Wipe& args);

}  // namespace quorvanel::cli::memory
