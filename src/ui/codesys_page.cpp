#include "ui/codesys_page.h"

CCoDeSysPage::CCoDeSysPage() = default;
