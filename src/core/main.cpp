// The engine's entry point.
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::puts("Arguments error");
    return 1;
  }
  std::fputs("the engine's control channel is not built yet\n", stderr);
  return 1;
}
