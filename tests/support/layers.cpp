/*
 * Checks that the sources below a root folder depend only on their own layer or lower ones.
 * layer_faults walks the files, finds each one's layer by its folder and reports quoted includes
 * that point upwards or to a folder without a layer. Forward declarations are collected along the
 * way and judged after the walk, against the type definitions found by type_names. That scan works
 * on text from code_only, so braces in comments and literals do not disturb its count.
 */
#include "tests/support/layers.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

namespace zavo::test {

namespace fs = std::filesystem;

namespace {

bool is_source(const fs::path& path) {
  const std::string ext = path.extension().string();
  return ext == ".cpp" || ext == ".hpp" || ext == ".inc";
}

// The layer of a folder ("a/b" below the root): the longest layer it starts with.
std::optional<std::size_t> layer_of(const std::string& folder, const std::vector<std::string>& layers) {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const std::string& layer = layers[i];
    // The added slash keeps "corex" out of "core". With layers "core" and "core/base", the folder
    // "core/base/io" matches both and takes the longer one.
    const bool inside = folder == layer || folder.starts_with(layer + "/");
    if (inside && (!found || layer.size() > layers[*found].size())) found = i;
  }
  return found;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_word_char(char c) { return is_hex_digit(c) || (c >= 'g' && c <= 'z') || (c >= 'G' && c <= 'Z') || c == '_'; }

// The text of a source with its comments and the contents of its string and
// character literals blanked (newlines kept, so lines keep their numbers):
// what is left is code whose braces can be counted.
std::string code_only(const std::string& text) {
  std::string out = text;
  const auto blank = [&](std::size_t from, std::size_t to) {
    // Callers may pass an end beyond the text, as for a literal cut off by the end of the file,
    // hence the second bound.
    for (std::size_t i = from; i < to && i < out.size(); ++i)
      if (out[i] != '\n') out[i] = ' ';
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      const std::size_t end = text.find('\n', i);
      blank(i, end == std::string::npos ? text.size() : end);
      i = end == std::string::npos ? text.size() : end;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const std::size_t end = text.find("*/", i + 2);
      const std::size_t stop = end == std::string::npos ? text.size() : end + 2;
      blank(i, stop);
      i = stop;
    } else if (c == 'R' && i + 1 < text.size() && text[i + 1] == '"' && (i == 0 || !is_word_char(text[i - 1]) ||
                                                                         text[i - 1] == '8' || text[i - 1] == 'u' ||
                                                                         text[i - 1] == 'U' || text[i - 1] == 'L')) {
      // A raw string ends only at its own delimiter, so quotes and backslashes inside it mean
      // nothing: R"x( opens one that )x" closes.
      const std::size_t open = text.find('(', i + 2);
      if (open == std::string::npos) break;
      const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
      const std::size_t end = text.find(close, open);
      const std::size_t stop = end == std::string::npos ? text.size() : end + close.size();
      blank(i, stop);
      i = stop;
    } else if (c == '"' || (c == '\'' && (i == 0 || !is_hex_digit(text[i - 1])))) {
      // A backslash skips the next character too, so an escaped quote does not close the literal.
      // The scan also stops at a newline, which keeps a stray quote from blanking the lines below.
      std::size_t j = i + 1;
      while (j < text.size() && text[j] != c && text[j] != '\n') j += text[j] == '\\' ? 2 : 1;
      blank(i, j + 1);
      i = j + 1;
    } else {
      ++i;
    }
  }
  return out;
}

// A class or struct named at namespace scope: defined (with a body) or only
// declared (`class X;`), with its namespace ("zavo::app::App") and its line.
struct TypeName {
  std::string name;
  bool defined = false;
  std::size_t line = 0;
};

// The classes and structs a source defines or declares at namespace scope.
// An anonymous namespace is one of this file only.
std::vector<TypeName> type_names(const std::string& text, const std::string& file) {
  static const std::regex namespace_open("^namespace\\s*([A-Za-z_][\\w:]*)?\\s*\\{");
  static const std::regex type_head(
      "^(class|struct)\\s+(?:\\[\\[[^\\]]*\\]\\]\\s*)?([A-Za-z_]\\w*)\\s*(?:final\\s*)?(:[^;{()]*)?([{;])");
  const std::string code = code_only(text);
  struct Open {
    std::string name;
    int depth;  // the brace depth inside it
  };
  std::vector<Open> namespaces;
  std::vector<TypeName> found;
  int depth = 0;
  std::size_t line = 1;
  std::string previous_word;
  const auto at_namespace_scope = [&] { return namespaces.empty() ? depth == 0 : depth == namespaces.back().depth; };
  const auto qualified = [&](const std::string& name) {
    std::string q;
    for (const auto& n : namespaces) q += n.name + "::";
    return q + name;
  };
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '\n') {
      ++line;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      --depth;
      while (!namespaces.empty() && depth < namespaces.back().depth) namespaces.pop_back();
    } else if (is_word_char(c) && (i == 0 || !is_word_char(code[i - 1]))) {
      std::size_t end = i;
      while (end < code.size() && is_word_char(code[end])) ++end;
      const std::string word = code.substr(i, end - i);
      const auto from = code.begin() + static_cast<std::ptrdiff_t>(i);
      std::smatch m;
      if (word == "namespace" &&
          std::regex_search(from, code.end(), m, namespace_open, std::regex_constants::match_continuous)) {
        // The file's name in it keeps equal names in two files' anonymous namespaces apart.
        const std::string name = m[1].matched ? m[1].str() : "(anonymous " + file + ")";
        line += static_cast<std::size_t>(std::count(m[0].first, m[0].second, '\n'));
        // The match ends with the opening brace and the loop steps past it, so the depth is raised
        // here by hand. Newlines inside the match are skipped as well, hence the count added to
        // `line`. An alias such as `namespace fs = ...` does not match and is read as plain words.
        i += static_cast<std::size_t>(m.length(0)) - 1;  // up to its brace
        ++depth;
        namespaces.push_back({name, depth});
        continue;
      }
      // `enum class X` is no class, and `class X : Base;` no declaration.
      if ((word == "class" || word == "struct") && at_namespace_scope() && previous_word != "enum" &&
          std::regex_search(from, code.end(), m, type_head, std::regex_constants::match_continuous)) {
        const bool defined = m[4].str() == "{";
        if (defined || !m[3].matched) found.push_back({qualified(m[2].str()), defined, line});
      }
      previous_word = word;
      i = end - 1;
    }
  }
  return found;
}

}  // namespace

// Splits at white space and keeps the order, which must run from the lowest layer to the highest:
// "base core app" lets app include base, but not base include app.
std::vector<std::string> layer_list(std::string_view names) {
  std::istringstream in{std::string(names)};
  std::vector<std::string> layers;
  for (std::string name; in >> name;) layers.push_back(name);
  return layers;
}

std::vector<std::string> layer_faults(const fs::path& repo, const std::string& root,
                                      const std::vector<std::string>& layers) {
  const fs::path top = repo / root;
  std::vector<std::string> faults;
  std::set<std::string> unlayered;
  struct Declaration {
    std::string where;  // "{file}:{line}"
    std::size_t layer;
    std::string name;
  };
  std::vector<Declaration> declarations;
  std::map<std::string, std::size_t> lowest_definition;  // a type's name: the lowest layer defining it
  // Captures the folder between the root and the file name. A header directly in the root has no
  // such folder and does not match.
  const std::regex include("^\\s*#\\s*include\\s*\"" + root + "/([^\"]+)/[^/\"]+\"");
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    if (!entry.is_regular_file() || !is_source(entry.path())) continue;
    const fs::path rel = fs::relative(entry.path(), repo);
    const std::string folder = fs::relative(entry.path().parent_path(), top).generic_string();
    if (folder == ".") continue;  // the root: the top
    const std::optional<std::size_t> own = layer_of(folder, layers);
    if (!own) {
      unlayered.insert(root + "/" + folder.substr(0, folder.find('/')) + " has no layer");
      continue;
    }
    std::ifstream file(entry.path());
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    for (const TypeName& type : type_names(text, rel.generic_string())) {
      if (!type.defined) {
        declarations.push_back({rel.generic_string() + ":" + std::to_string(type.line), *own, type.name});
        continue;
      }
      // A name defined in several layers counts for the lowest, so a declaration is at fault only
      // if no definition is within its reach.
      auto [at, added] = lowest_definition.emplace(type.name, *own);
      if (!added) at->second = std::min(at->second, *own);
    }
    // Includes are sought in the raw text, since code_only would blank the quoted path.
    std::istringstream lines(text);
    std::string line;
    for (std::size_t number = 1; std::getline(lines, line); ++number) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      const std::string target_folder = m[1];
      const std::optional<std::size_t> target = layer_of(target_folder, layers);
      if (target && *target <= *own) continue;
      const std::string target_name = target ? layers[*target] : target_folder.substr(0, target_folder.find('/'));
      faults.push_back(rel.generic_string() + ":" + std::to_string(number) + ": " + root + "/" + layers[*own] +
                       " includes " + root + "/" + target_name +
                       (target ? ", which is above it" : ", which has no layer"));
    }
  }
  // A declaration names a type of a layer above when every definition of it is there.
  for (const Declaration& d : declarations) {
    const auto defined = lowest_definition.find(d.name);
    // A type without a definition below the root, such as a library's, is no fault.
    if (defined == lowest_definition.end() || defined->second <= d.layer) continue;
    faults.push_back(d.where + ": " + root + "/" + layers[d.layer] + " declares " + d.name + ", which " + root + "/" +
                     layers[defined->second] + " defines above it");
  }
  // A set, so a top folder without a layer is reported once however many files it holds. Sorting
  // then makes the result independent of the walk's order.
  faults.insert(faults.end(), unlayered.begin(), unlayered.end());
  std::sort(faults.begin(), faults.end());
  return faults;
}

}  // namespace zavo::test
