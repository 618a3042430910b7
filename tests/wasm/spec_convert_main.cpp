// spec_convert: converts every core test script on the build host, ahead of a cross-built test
// that cannot run wast2json itself, leaving a note where a script is skipped or failed.
//   spec_convert <wast2json> <suite folder> <output folder>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <vector>

#include "tests/wasm/spec_convert.hpp"

int main(int argc, char** argv) {
  namespace spec = velloquin::wasm::spec;
  namespace fs = std::filesystem;
  if (argc != 4) {
    std::cerr << "usage: spec_convert <wast2json> <suite folder> <output folder>\n";
    return 2;
  }
  const fs::path suite = argv[2];
  const fs::path out = argv[3];
  std::error_code ec;
  if (!fs::is_directory(suite, ec)) {
    std::cout << suite << " is absent: nothing to convert\n";
    return 0;
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(suite)) {
    if (e.path().extension() == ".wast") names.push_back(e.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  int counts[3] = {};
  for (const std::string& name : names) {
    const fs::path dir = out / name;
    fs::remove_all(dir);
    const spec::Prepared p = spec::prepare(argv[1], suite, name, dir);
    ++counts[p.kind];
    if (p.kind == spec::Prepared::kSkipped) std::ofstream(dir / "skipped") << p.message;
    if (p.kind == spec::Prepared::kFailed) std::ofstream(dir / "failed") << p.message;
    if (!p.message.empty()) std::cout << name << ": " << p.message << "\n";
  }
  std::cout << counts[spec::Prepared::kReady] << " converted, " << counts[spec::Prepared::kSkipped]
            << " skipped, " << counts[spec::Prepared::kFailed] << " failed\n";
  return 0;
}
