// CallConfirmation.h - a call that a browser asks for by loading a page waits for a click.
#pragma once

#include <string>

class TIdHeaderList;
class TIdHTTPResponseInfo;

/// A link in a mail, a bookmark, another site's redirect and a frame all make a browser
/// load the call URL as a document, without the person at the PC having chosen to dial.
/// Such a request gets a page of the bridge's own instead, whose one button places the
/// call by sending the same URL back with POST from that page.

/// Whether the request is a browser loading a document, at the top level or in a frame:
/// by its fetch metadata when it has any, else (browsers that send none to plain-HTTP
/// names) by "Upgrade-Insecure-Requests: 1" or an Accept that asks for text/html.
bool IsNavigation(const TIdHeaderList& AHeaders);

/// Whether a request of AMethod is the confirmation page's button: a POST sent by a page
/// of the very origin it is addressed to (its Origin names the Host it is sent to, and
/// its fetch metadata, when present, agrees). Only the bridge's own page is such a page:
/// a page under a re-pointed name fails the Host rule.
bool IsConfirmation(const std::string& AMethod, const TIdHeaderList& AHeaders);

/// Makes AResponse the confirmation page for ANumber: the number shown escaped, one
/// button, never framed, never cached.
void AnswerWithConfirmationPage(TIdHTTPResponseInfo& AResponse, const std::string& ANumber);
