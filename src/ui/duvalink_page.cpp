#include "ui/duvalink_page.h"

CDuvalinkPage::CDuvalinkPage() = default;
