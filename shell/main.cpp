// The desktop program. It reads no arguments and no environment settings of
// its own: everything it is told was fixed when it was built.
#include "shell/app_main.hpp"
#include "shell/embedded_page.hpp"

int main() { qv::shell::app_main(qv::shell::embedded_page_assets()); }
