// Hosted stand-in for seq_file output: a growing string per file.
#pragma once

#include <string>

struct seq_file;

namespace host {

seq_file *seq_open_buffer();
const std::string &seq_text(seq_file *m);
void seq_close_buffer(seq_file *m);

} // namespace host
