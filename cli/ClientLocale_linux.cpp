/*
 * Sets Qt's locale codec to UTF-8, whatever the environment's locale says.
 */
#include "cli/ClientLocale.h"

#include <QTextCodec>

void useUtf8ForLocalNames() { QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8")); }
