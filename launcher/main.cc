#include "launcher/launcher.h"

int main(int argc, char** argv) { return velbrook::launcher::Run(argc, argv); }
