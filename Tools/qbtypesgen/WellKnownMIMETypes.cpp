/*
 * Holds the fixed tables that tie names from the MIME database to type identifiers, and hands each
 * out as a read-only span. The first table equates a MIME type with an identifier, while the other
 * two only name a base for a type to conform to. Nothing is searched or checked here; that is left
 * to the code that takes the spans.
 */
#include "WellKnownMIMETypes.h"

namespace qbtypesgen {

namespace {

// A row merges the MIME type into the hand-written declaration: without its row, image/svg+xml
// would become com.orvane.quaybell.mime.image.svg-plus-xml instead of public.svg-image. Each
// identifier stands in one row, because the generator refuses two MIME types of one identifier.
constexpr MIMETypeRow kWellKnown[] = {
    // Text and source.
    {"text/plain", "public.plain-text"},
    {"text/csv", "public.comma-separated-values-text"},
    {"text/tab-separated-values", "public.tab-separated-values-text"},
    {"application/rtf", "public.rtf"},
    {"text/html", "public.html"},
    {"application/xml", "public.xml"},
    {"application/json", "public.json"},
    {"text/x-log", "public.log"},
    {"text/x-csrc", "public.c-source"},
    {"text/x-chdr", "public.c-header"},
    {"text/x-c++src", "public.c-plus-plus-source"},
    {"text/x-c++hdr", "public.c-plus-plus-header"},
    {"text/x-objcsrc", "public.objective-c-source"},
    {"text/x-objc++src", "public.objective-c-plus-plus-source"},
    {"text/x-makefile", "public.make-source"},
    {"application/x-shellscript", "public.shell-script"},
    {"application/x-perl", "public.perl-script"},
    {"text/x-python", "public.python-script"},
    {"application/x-ruby", "public.ruby-script"},
    {"application/x-php", "public.php-script"},
    // Contacts, messages, events.
    {"text/vcard", "public.vcard"},
    {"message/rfc822", "public.email-message"},
    {"text/calendar", "public.calendar-event"},
    // Images.
    {"image/jpeg", "public.jpeg"},
    {"image/jp2", "public.jpeg-2000"},
    {"image/tiff", "public.tiff"},
    {"image/png", "public.png"},
    {"image/svg+xml", "public.svg-image"},
    // Movies and audio.
    {"video/mpeg", "public.mpeg"},
    {"video/mp4", "public.mpeg-4"},
    {"video/mp2t", "public.mpeg-2-transport-stream"},
    {"video/x-msvideo", "public.avi"},
    {"audio/mpeg", "public.mp3"},
    {"audio/mp4", "public.mpeg-4-audio"},
    {"audio/x-aiff", "public.aiff-audio"},
    {"audio/midi", "public.midi-audio"},
    {"audio/x-mpegurl", "public.m3u-playlist"},
    // Archives, certificates, executables.
    {"application/zip", "public.zip-archive"},
    {"application/x-bzip", "public.bzip2-archive"},
    {"application/x-x509-ca-cert", "public.x509-certificate"},
    {"application/x-ms-dos-executable", "com.orvane.windows-executable"},
    // Objects of the file system.
    {"inode/directory", "public.folder"},
    {"inode/symlink", "public.symlink"},
    {"inode/fifo", "public.named-pipe"},
    {"inode/chardevice", "public.character-special"},
    {"inode/blockdevice", "public.block-special"},
    {"inode/socket", "public.socket"},
    {"inode/mount-point", "com.orvane.mount-point"},
};

// Types of a file-system object ("inode") and of a volume's contents
// ("x-content") are no regular files: they never conform to public.data.
constexpr MIMETypeRow kMediaTypes[] = {
    {"text", "public.plain-text"}, {"image", "public.image"},     {"audio", "public.audio"},
    {"video", "public.movie"},     {"font", "public.font"},       {"model", "public.3d-content"},
    {"message", "public.message"}, {"inode", "public.item"},      {"x-content", "public.volume"},
};

// Unlike above, rows may share an identifier, since a base can hold many types: text-x-generic and
// text-x-generic-template both lead to public.plain-text. An icon's base may differ from that of
// the media type: a text type with the icon text-x-script has public.script here and
// public.plain-text there.
constexpr MIMETypeRow kGenericIcons[] = {
    {"package-x-generic", "public.archive"},
    {"x-office-document", "public.content"},
    {"x-office-spreadsheet", "public.spreadsheet"},
    {"x-office-presentation", "public.presentation"},
    {"x-office-address-book", "public.contact"},
    {"x-office-calendar", "public.calendar-event"},
    {"font-x-generic", "public.font"},
    {"image-x-generic", "public.image"},
    {"audio-x-generic", "public.audio"},
    {"video-x-generic", "public.movie"},
    {"text-x-script", "public.script"},
    {"text-html", "public.html"},
    {"text-x-generic", "public.plain-text"},
    {"text-x-generic-template", "public.plain-text"},
    {"application-x-executable", "public.executable"},
    {"folder", "public.folder"},
};

}  // namespace

// The span takes its length from the array, so a new row needs no count changed, and it stays
// valid for the whole run because the array is static.
std::span<const MIMETypeRow> wellKnownMIMETypes() { return kWellKnown; }
// Keys are the part before the slash, so image/png belongs to the row "image". There is no row for
// "application", so such types get no base from this table.
std::span<const MIMETypeRow> mediaTypeBases() { return kMediaTypes; }
// Keys are spelled as in the name attribute of generic-icon. A type without that element has an
// empty icon name, which matches no row.
std::span<const MIMETypeRow> genericIconBases() { return kGenericIcons; }

}  // namespace qbtypesgen
