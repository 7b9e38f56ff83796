/*
 * Decides which programs appear in the list of sound sources and which processes a recording
 * captures, working only on the tables and names passed in. Both selections index the process
 * table by id and compare file names without regard to ASCII case or a final ".exe". The list is
 * built from the reported sessions first and the chosen names second, then sorted; the capture
 * selection walks the table and keeps its order.
 */
#include "core/audio/app_sessions.hpp"

#include <unistd.h>

#include <algorithm>
#include <unordered_map>

#include "core/base/unicode.hpp"

namespace zavo::audio {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view without_final_exe(std::string_view name) {
  // The length test keeps a file named just ".exe" from shrinking to an empty name. The result is
  // a view into the caller's text.
  if (name.size() > 4 && ascii_iequal(name.substr(name.size() - 4), ".exe")) name.remove_suffix(4);
  return name;
}

const ProcessEntry* find_process(const std::unordered_map<std::uint32_t, const ProcessEntry*>& by_pid,
                                 std::uint32_t pid) {
  const auto it = by_pid.find(pid);
  return it == by_pid.end() ? nullptr : it->second;
}

std::unordered_map<std::uint32_t, const ProcessEntry*> index_table(const ProcessTable& table) {
  std::unordered_map<std::uint32_t, const ProcessEntry*> by_pid;
  // The index points into the table, which must stay alive and unchanged while it is used. Should
  // an id occur twice, the first entry wins.
  for (const auto& p : table) by_pid.emplace(p.pid, &p);
  return by_pid;
}

constexpr int kMaxAncestry = 64;

bool descends_from(const std::unordered_map<std::uint32_t, const ProcessEntry*>& by_pid, std::uint32_t pid,
                   std::uint32_t root) {
  std::uint32_t current = pid;
  // The bound also ends the walk on a loop of parents, such as 7 under 8 and 8 under 7.
  for (int looked = 0; looked < kMaxAncestry; ++looked) {
    // Tested before the lookup, so a process counts as its own descendant and the root itself need
    // not be in the table.
    if (current == root) return true;
    const ProcessEntry* p = find_process(by_pid, current);
    if (!p || p->parent_pid == 0 || p->parent_pid == p->pid) return false;
    current = p->parent_pid;
  }
  return false;
}

}  // namespace

ProcessTable read_process_table() { return platform::read_process_table(platform::ExeFallback::stat_name); }

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool same_program(std::string_view a, std::string_view b) {
  return ascii_iequal(without_final_exe(a), without_final_exe(b));
}

std::string file_stem(std::string_view exe) {
  const auto dot = exe.rfind('.');
  if (dot != std::string_view::npos && dot != 0 && ascii_iequal(exe.substr(dot + 1), "exe")) {
    return std::string(exe.substr(0, dot));
  }
  return std::string(exe);
}

bool compare_audio_apps(const AudioApp& a, const AudioApp& b) {
  if (a.active != b.active) return a.active;
  return to_lower_unicode(a.name) < to_lower_unicode(b.name);
}

std::optional<std::string> app_description(std::uint32_t) { return std::nullopt; }

bool is_excluded_program(std::string_view exe) {
  return same_program(exe, "ffmpeg.exe") || same_program(exe, "ffprobe.exe");
}

bool in_process_tree(const ProcessTable& table, std::uint32_t pid, std::uint32_t root) {
  return descends_from(index_table(table), pid, root);
}

std::vector<AudioApp> build_audio_apps(const std::vector<AudioSession>& sessions, const ProcessTable& table,
                                       std::uint32_t own_pid, const std::vector<std::string>& chosen) {
  const auto by_pid = index_table(table);
  std::vector<AudioApp> list;
  for (const AudioSession& session : sessions) {
    if (session.pid == 0) continue;
    if (descends_from(by_pid, session.pid, own_pid)) continue;
    const ProcessEntry* process = find_process(by_pid, session.pid);
    if (!process || is_excluded_program(process->exe)) continue;

    std::optional<std::string> candidate;
    std::string trimmed = trim_unicode(session.display_name);
    // A name starting with '@' is not taken as a display name; the file stem serves until a later
    // session brings a usable one.
    if (!trimmed.empty() && !trimmed.starts_with('@')) candidate = std::move(trimmed);

    // Sessions are merged by the full file name, so "game" and "game.exe" stay apart here, while
    // the chosen names below match either form.
    auto existing = std::find_if(list.begin(), list.end(),
                                 [&](const AudioApp& app) { return ascii_iequal(app.exe, process->exe); });
    if (existing != list.end()) {
      if (session.audible) existing->active = true;
      // Only a name still equal to the stem is replaced, so the first usable display name stays:
      // with "Chat App" set, a later "Other" is ignored.
      if (candidate && existing->name == file_stem(existing->exe)) existing->name = *candidate;
      continue;
    }
    std::string name;
    if (candidate) {
      name = std::move(*candidate);
    } else if (auto description = app_description(session.pid)) {
      name = std::move(*description);
    } else {
      name = file_stem(process->exe);
    }
    list.push_back(AudioApp{process->exe, std::move(name), session.audible, true});
  }

  for (const std::string& name : chosen) {
    const std::string trimmed = trim_unicode(name);
    if (trimmed.empty()) continue;
    // The list already holds the chosen names added so far, so a name chosen twice gives one
    // entry. The exclusion of FFmpeg's tools is not applied to chosen names.
    if (std::any_of(list.begin(), list.end(), [&](const AudioApp& app) { return same_program(app.exe, trimmed); })) {
      continue;
    }
    const bool running =
        std::any_of(table.begin(), table.end(), [&](const ProcessEntry& p) { return same_program(p.exe, trimmed); });
    list.push_back(AudioApp{trimmed, file_stem(trimmed), false, running});
  }

  // Entries that compare equal keep their order, sessions before added names.
  std::stable_sort(list.begin(), list.end(), compare_audio_apps);
  return list;
}

std::vector<std::uint32_t> target_processes(const ProcessTable& table, std::uint32_t own_pid,
                                            const std::vector<std::string>& chosen) {
  std::vector<std::string> names;
  for (const std::string& name : chosen) {
    std::string trimmed = trim_unicode(name);
    if (!trimmed.empty()) names.push_back(std::move(trimmed));
  }
  const auto by_pid = index_table(table);
  std::vector<std::uint32_t> out;
  for (const ProcessEntry& p : table) {
    // Only the own process is skipped; its children can be selected, unlike in the list above.
    if (p.pid == own_pid) continue;
    if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return same_program(p.exe, n); })) {
      continue;
    }
    // A process listed as its own parent would otherwise match itself here and be dropped.
    const ProcessEntry* parent = p.parent_pid == p.pid ? nullptr : find_process(by_pid, p.parent_pid);
    // In a chain 300, 301, 302 of one program, 301 and 302 each have a parent of that program, so
    // only 300 remains.
    if (parent && same_program(parent->exe, p.exe)) continue;
    out.push_back(p.pid);
  }
  return out;
}

}  // namespace zavo::audio
