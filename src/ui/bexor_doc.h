// CBexorDoc: the main window's document. It holds no data; its title is the program's own
// version ("V5.0"), which the frame shows after the application's title.
#pragma once

#include "afx/frame.h"

class CBexorDoc : public CDocument
{
    DECLARE_DYNCREATE(CBexorDoc)

public:
    BOOL OnNewDocument() override;
};
