#include "cli/app.h"
#include "cli/commands.h"

namespace zelk::cli {

Error runInstall(App&, const Context&, const std::vector<std::string>&) { return notAvailable("install"); }

}  // namespace zelk::cli
