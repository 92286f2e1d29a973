// test-pki DIR CLIENT_COMMON_NAME - writes the sandbox's test signing authority into DIR (which
// must exist): anchor, client, other-cn, foreign-anchor and foreign, each as NAME.key and
// NAME.pem. Exits 0 when every file is written, 1 when one is not, 2 on a bad command line.
#include <exception>
#include <iostream>

#include "tests/support/test_pki.hpp"

int main(int argc, char** argv) {
  if (argc != 3 || argv[2][0] == '\0') {
    std::cerr << "usage: test-pki DIR CLIENT_COMMON_NAME\n";
    return 2;
  }
  try {
    testkit::makeSandboxAuthority(argv[1], argv[2]);
  } catch (const std::exception& error) {
    std::cerr << "test-pki: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
