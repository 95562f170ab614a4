// Stands in for the handler Windows starts for an address or file: writes
// its second argument into the file named by its first.

#include <fstream>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::ofstream(argv[1], std::ios::binary) << argv[2];
  return 0;
}
