#pragma once
// Pictures of the two small preparation guides, drawn by code: the four step pictures of the
// table guide ("img_step1".."img_step4", right-to-left variants with "_l"), its selection
// arrows ("background_arrow", "background_arrow_left") and the page guide's pictures
// ("image_step1".."image_step4", "1498115418632721.gif").

#include <QImage>
#include <QString>

// The picture of that name, or a null image for an unknown name.
QImage VLOlderGuideImage(const QString& name);
