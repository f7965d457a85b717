/*
 * Fills in the default sizes that a new configuration starts with.
 */
#include "qe_framework/QEFrameworkConfig.h"

QEFrameworkConfig::QEFrameworkConfig() {
    vc_.fQETableCellDefHeight = 44;
    vc_.fBarShadowHeight = 4;
    vc_.fQEActivityIndicatorViewFontSize = 13;
}
