// keyscope: command-line inspection of xBase index files.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("keyscope %s\n", KEYSCOPE_VERSION);
    return 0;
  }
  std::fprintf(stderr, "usage: keyscope --version\n");
  return 2;
}
