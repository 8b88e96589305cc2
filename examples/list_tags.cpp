// Lists the tags of every index file in a directory and seeks one value in
// each character tag, through the keyscope embedding API.
//
//   list_tags DIRECTORY [VALUE]
//
// A file that cannot be opened or read is reported and the listing goes on;
// the exit status is 1 when that happened, 0 otherwise.
#include <keyscope/keyscope.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace api = keyscope::api;

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: list_tags DIRECTORY [VALUE]\n";
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::string value = argc == 3 ? argv[2] : "";

  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.is_regular_file() && api::FormatOf(entry.path().string()))
      files.push_back(entry.path());
  if (ec) {
    std::cerr << "list_tags: " << dir.string() << ": " << ec.message() << "\n";
    return 2;
  }
  std::sort(files.begin(), files.end());

  int failures = 0;
  for (const std::filesystem::path& path : files) {
    api::Result<std::unique_ptr<api::Index>> opened = api::Index::Open(path.string());
    if (!opened) {
      std::cout << path.filename().string() << ": " << opened.GetError().Line << "\n";
      ++failures;
      continue;
    }
    api::Index& index = *opened.Value();
    std::cout << path.filename().string() << " (" << api::FormatName(index.GetFormat()) << ", "
              << index.Tags().size() << (index.Tags().size() == 1 ? " tag)\n" : " tags)\n");
    for (api::Tag* tag : index.Tags()) {
      std::cout << "  " << tag->Name() << "  key " << tag->KeyExpr();
      if (!tag->ForExpr().empty()) std::cout << "  for " << tag->ForExpr();
      std::cout << "  length " << tag->KeyLength() << (tag->Unique() ? "  unique" : "")
                << (tag->Descending() ? "  descending" : "") << "\n";
      if (value.empty() || tag->Kind() != api::KeyKind::Text) continue;
      api::Result<std::optional<int32_t>> found = tag->Seek(value);
      if (!found) {
        std::cout << "    seek \"" << value << "\": " << found.GetError().Line << "\n";
        ++failures;
      } else if (found.Value()) {
        std::cout << "    seek \"" << value << "\": record " << *found.Value() << "\n";
      } else {
        std::cout << "    seek \"" << value << "\": not found\n";
      }
    }
  }
  return failures == 0 ? 0 : 1;
}
