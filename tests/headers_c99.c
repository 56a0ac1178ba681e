/* SPDX-License-Identifier: MIT */
/* Compiled as C99 with -pedantic-errors: every header of the library must
 * be usable from C. */
#include "brumoidefs.h"
#include "qxapi_internal.h"
#include "qxevq.h"
#include "qxlib/qx_pdu.h"
#include "qxlib/qxapi.h"
#include "qxlib/sortedset.h"
#include "qxntf.h"
#include "qxpdu.h"
#include "qxsocket.h"
#include "qxtrans.h"
#include "qxutils_seams.h"
#include "qxvalue_size.h"

int main(void)
{
    tolk_pdu pdu;
    qxtransctx engine;
    qxntfctx dispatcher;
    pdu.req = TOLK_GET;
    engine.sock = -1;
    dispatcher.done = false;
    return pdu.req == TOLK_GET && engine.sock == -1 && !dispatcher.done ? 0 : 1;
}
