/*
 * Emits hidden() on a hide event, before QMenu handles it.
 */
#include "custommenu.h"

custommenu::custommenu(QWidget *parent) : QMenu(parent) {}

void custommenu::hideEvent(QHideEvent *event)
{
    emit hidden();
    QMenu::hideEvent(event);
}
