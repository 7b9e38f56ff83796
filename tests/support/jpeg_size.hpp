// The picture size a JPEG data URL ("data:image/jpeg;base64,…") declares,
// for the tests of the previews. For tests only.
#pragma once

#include <string>
#include <utility>

namespace zavo::test {

// Width and height from the JPEG's baseline start of frame; {-1, -1} when
// the text is no such URL or the JPEG has none.
std::pair<int, int> jpeg_size(const std::string& data_url);

}  // namespace zavo::test
