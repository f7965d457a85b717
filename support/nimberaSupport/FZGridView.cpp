/*
 * Adapts the framework's grid through one overridden hook, which adjusts the cell it is handed.
 */
#include "nimberaSupport/FZGridView.h"

void FZGridView::prepareNewCell(UITableViewCell& cell) { cell.contentView()->setAutoresizesSubviews(false); }
