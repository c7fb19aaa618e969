// Shows this program's provenance as NativeProvenance sees it:
//   mesh_provenance_probe uuid     the image UUID, or "<none>"
//   mesh_provenance_probe capture  the startup record as compact JSON, or "{}"
//   mesh_provenance_probe publish  publishes the record and prints nothing
#include <cstdio>
#include <string>

#include "mesh/shared/native_provenance.h"

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "uuid") {
    std::printf("%s\n", mesh::NativeProvenance::LoadedImageUUID().value_or("<none>").c_str());
  } else if (mode == "capture") {
    std::printf("%s\n", mesh::NativeProvenance::StartupJSON().c_str());
  } else if (mode == "publish") {
    mesh::NativeProvenance::Publish();
  } else {
    return 64;
  }
  return 0;
}
