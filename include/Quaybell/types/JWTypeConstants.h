// JWTypeConstants.h — the exported constant strings of types: the keys of a
// type declaration and of an Info dictionary's declaration lists, the tag
// classes, and the well-known type identifiers, each the identifier the
// built-in types bundle declares (a test checks that it declares them all).
#pragma once

#include "Kelvane/KRString.h"
#include "Quaybell/base/QBBase.h"

// X(name, value) for each constant, in the order of their lists.
#define QB_JW_DECLARATION_KEYS(X) \
  X(kJWExportedTypeDeclarationsKey, "JWExportedTypeDeclarations") \
  X(kJWImportedTypeDeclarationsKey, "JWImportedTypeDeclarations") \
  X(kJWTypeIdentifierKey, "JWTypeIdentifier") \
  X(kJWTypeTagSpecificationKey, "JWTypeTagSpecification") \
  X(kJWTypeConformsToKey, "JWTypeConformsTo") \
  X(kJWTypeDescriptionKey, "JWTypeDescription") \
  X(kJWTypeIconFileKey, "JWTypeIconFile") \
  X(_kJWTypeIconNameKey, "JWTypeIconName") \
  X(_kJWTypeGlyphNameKey, "JWTypeGlyphName") \
  X(_kJWTypeIconsKey, "JWTypeIcons") \
  X(kJWTypeReferenceURLKey, "JWTypeReferenceURL") \
  X(kJWTypeVersionKey, "JWTypeVersion")

// The values are not derivable from the names, so both halves of an entry have to be given: the
// first class is in the "public." namespace, while kJWTagClassOSType is "com.orvane.ostype". The
// list holds no separators of its own, so whatever X expands to must bring its own semicolon or
// comma. Each entry but the last ends in a backslash; an entry appended at the end needs one added
// to the line before it, or the macro stops there and the new entry is left as stray code outside
// it.
#define QB_JW_TAG_CLASSES(X) \
  X(kJWTagClassFilenameExtension, "public.filename-extension") \
  X(kJWTagClassMIMEType, "public.mime-type") \
  X(kJWTagClassRZPboardType, "com.orvane.rzpboard-type") \
  X(kJWTagClassOSType, "com.orvane.ostype") \
  X(kJWTagClassDeviceModelCode, "com.orvane.device-model-code")

// Every value is lower-case, as a type unit's identifier is interned, and fits the declarable
// syntax: "public.3d-content" is valid because a component may begin with a digit. Dots express no
// conformance: "public.app-category.action-games" is not spelled beneath
// "public.app-category.games", and a type's parents come only from its unit's conformsTo list.
// Similar names can stand for different types, so pick by value: kJWTypeBookmark is
// "public.bookmark" but kJWTypeURLBookmarkData is "com.orvane.bookmark". The prefix matters too,
// since a unit's public flag records that its identifier begins with "public.", which the
// com.orvane entries at the end do not.
#define QB_JW_TYPE_IDENTIFIERS(X) \
  X(kJWTypeItem, "public.item") \
  X(kJWTypeContent, "public.content") \
  X(kJWTypeCompositeContent, "public.composite-content") \
  X(kJWTypeContact, "public.contact") \
  X(kJWTypeMessage, "public.message") \
  X(kJWTypeArchive, "public.archive") \
  X(kJWTypeDiskImage, "public.disk-image") \
  X(kJWTypeDatabase, "public.database") \
  X(kJWTypeDevice, "public.device") \
  X(kJWTypeComputer, "public.computer") \
  X(kJWTypeGenericPC, "public.generic-pc") \
  X(kJWTypeUnixExecutable, "public.unix-executable") \
  X(kJWTypeAppCategory, "public.app-category") \
  X(kJWTypeAppCategoryBusiness, "public.app-category.business") \
  X(kJWTypeAppCategoryDeveloperTools, "public.app-category.developer-tools") \
  X(kJWTypeAppCategoryEducation, "public.app-category.education") \
  X(kJWTypeAppCategoryEntertainment, "public.app-category.entertainment") \
  X(kJWTypeAppCategoryFinance, "public.app-category.finance") \
  X(kJWTypeAppCategoryGames, "public.app-category.games") \
  X(kJWTypeAppCategoryActionGames, "public.app-category.action-games") \
  X(kJWTypeAppCategoryAdventureGames, "public.app-category.adventure-games") \
  X(kJWTypeAppCategoryArcadeGames, "public.app-category.arcade-games") \
  X(kJWTypeAppCategoryBoardGames, "public.app-category.board-games") \
  X(kJWTypeAppCategoryCardGames, "public.app-category.card-games") \
  X(kJWTypeAppCategoryCasinoGames, "public.app-category.casino-games") \
  X(kJWTypeAppCategoryDiceGames, "public.app-category.dice-games") \
  X(kJWTypeAppCategoryEducationalGames, "public.app-category.educational-games") \
  X(kJWTypeAppCategoryFamilyGames, "public.app-category.family-games") \
  X(kJWTypeAppCategoryKidsGames, "public.app-category.kids-games") \
  X(kJWTypeAppCategoryMusicGames, "public.app-category.music-games") \
  X(kJWTypeAppCategoryPuzzleGames, "public.app-category.puzzle-games") \
  X(kJWTypeAppCategoryRacingGames, "public.app-category.racing-games") \
  X(kJWTypeAppCategoryRolePlayingGames, "public.app-category.role-playing-games") \
  X(kJWTypeAppCategorySimulationGames, "public.app-category.simulation-games") \
  X(kJWTypeAppCategorySportsGames, "public.app-category.sports-games") \
  X(kJWTypeAppCategoryStrategyGames, "public.app-category.strategy-games") \
  X(kJWTypeAppCategoryTriviaGames, "public.app-category.trivia-games") \
  X(kJWTypeAppCategoryWordGames, "public.app-category.word-games") \
  X(kJWTypeAppCategoryGraphicsDesign, "public.app-category.grapics-design") \
  X(kJWTypeAppCategoryHealthcareFitness, "public.app-category.healthcare-fitness") \
  X(kJWTypeAppCategoryLifestyle, "public.app-category.lifestyle") \
  X(kJWTypeAppCategoryMedical, "public.app-category.medical") \
  X(kJWTypeAppCategoryMusic, "public.app-category.music") \
  X(kJWTypeAppCategoryNews, "public.app-category.news") \
  X(kJWTypeAppCategoryPhotography, "public.app-category.photography") \
  X(kJWTypeAppCategoryProductivity, "public.app-category.productivity") \
  X(kJWTypeAppCategoryReference, "public.app-category.reference") \
  X(kJWTypeAppCategorySocialNetworking, "public.app-category.social-networking") \
  X(kJWTypeAppCategorySports, "public.app-category.sports") \
  X(kJWTypeAppCategoryTravel, "public.app-category.travel") \
  X(kJWTypeAppCategoryUtilities, "public.app-category.utilities") \
  X(kJWTypeAppCategoryVideo, "public.app-category.video") \
  X(kJWTypeAppCategoryWeather, "public.app-category.weather") \
  X(kJWTypeData, "public.data") \
  X(kJWTypeText, "public.text") \
  X(kJWTypePlainText, "public.plain-text") \
  X(kJWTypeUTF8PlainText, "public.utf8-plain-text") \
  X(kJWTypeUTF16ExternalPlainText, "public.utf16-external-plain-text") \
  X(kJWTypeUTF16PlainText, "public.utf16-plain-text") \
  X(kJWTypeDelimitedText, "public.delimited-values-text") \
  X(kJWTypeCommaSeparatedText, "public.comma-separated-values-text") \
  X(kJWTypeTabSeparatedText, "public.tab-separated-values-text") \
  X(kJWTypeUTF8TabSeparatedText, "public.utf8-tab-separated-values-text") \
  X(kJWTypeRTF, "public.rtf") \
  X(kJWTypeHTML, "public.html") \
  X(kJWTypeXML, "public.xml") \
  X(kJWTypeSourceCode, "public.source-code") \
  X(kJWTypeAssemblyLanguageSource, "public.assembly-source") \
  X(kJWTypeCSource, "public.c-source") \
  X(kJWTypeObjectiveCSource, "public.objective-c-source") \
  X(kJWTypeSwiftSource, "public.swift-source") \
  X(kJWTypeCPlusPlusSource, "public.c-plus-plus-source") \
  X(kJWTypeObjectiveCPlusPlusSource, "public.objective-c-plus-plus-source") \
  X(kJWTypeCHeader, "public.c-header") \
  X(kJWTypeCPlusPlusHeader, "public.c-plus-plus-header") \
  X(kJWTypeScript, "public.script") \
  X(kJWTypeShellScript, "public.shell-script") \
  X(kJWTypePerlScript, "public.perl-script") \
  X(kJWTypePythonScript, "public.python-script") \
  X(kJWTypeRubyScript, "public.ruby-script") \
  X(kJWTypePHPScript, "public.php-script") \
  X(kJWTypeJSON, "public.json") \
  X(kJWTypeURL, "public.url") \
  X(kJWTypeFileURL, "public.file-url") \
  X(kJWTypeVCard, "public.vcard") \
  X(kJWTypeImage, "public.image") \
  X(kJWTypeJPEG, "public.jpeg") \
  X(kJWTypeJPEG2000, "public.jpeg-2000") \
  X(kJWTypeTIFF, "public.tiff") \
  X(kJWTypePNG, "public.png") \
  X(kJWTypeRawImage, "public.camera-raw-image") \
  X(kJWTypeScalableVectorGraphics, "public.svg-image") \
  X(kJWTypeAudiovisualContent, "public.audiovisual-content") \
  X(kJWTypeMovie, "public.movie") \
  X(kJWTypeVideo, "public.video") \
  X(kJWTypeMPEG, "public.mpeg") \
  X(kJWTypeMPEG4, "public.mpeg-4") \
  X(kJWTypeMPEG2Video, "public.mpeg-2-video") \
  X(kJWTypeMPEG2TransportStream, "public.mpeg-2-transport-stream") \
  X(kJWTypeAVIMovie, "public.avi") \
  X(kJWTypeAudio, "public.audio") \
  X(kJWTypeMP3, "public.mp3") \
  X(kJWTypeMPEG4Audio, "public.mpeg-4-audio") \
  X(kJWTypeAudioInterchangeFileFormat, "public.aiff-audio") \
  X(kJWTypeMIDIAudio, "public.midi-audio") \
  X(kJWTypePlaylist, "public.playlist") \
  X(kJWTypeM3UPlaylist, "public.m3u-playlist") \
  X(kJWTypeDirectory, "public.directory") \
  X(kJWTypeFolder, "public.folder") \
  X(kJWTypeVolume, "public.volume") \
  X(kJWTypeExecutable, "public.executable") \
  X(kJWTypeSymLink, "public.symlink") \
  X(kJWTypeBzip2Archive, "public.bzip2-archive") \
  X(kJWTypeZipArchive, "public.zip-archive") \
  X(kJWTypeSpreadsheet, "public.spreadsheet") \
  X(kJWTypePresentation, "public.presentation") \
  X(kJWTypeToDoItem, "public.to-do-item") \
  X(kJWTypeCalendarEvent, "public.calendar-event") \
  X(kJWTypeEmailMessage, "public.email-message") \
  X(kJWTypeFont, "public.font") \
  X(kJWTypeBookmark, "public.bookmark") \
  X(kJWType3DContent, "public.3d-content") \
  X(kJWTypeX509Certificate, "public.x509-certificate") \
  X(kJWTypeLog, "public.log") \
  X(kJWTypeDropFolder, "com.orvane.drop-folder") \
  X(kJWTypeApplicationsFolder, "com.orvane.applications-folder") \
  X(kJWTypeLibraryFolder, "com.orvane.library-folder") \
  X(kJWTypeServersFolder, "com.orvane.servers-folder") \
  X(kJWTypeNetworkNeighborhood, "com.orvane.network-neighborhood") \
  X(kJWTypeFileSharepoint, "com.orvane.file-sharepoint") \
  X(kJWTypePropertyList, "com.orvane.property-list") \
  X(kJWTypeXMLPropertyList, "com.orvane.xml-property-list") \
  X(kJWTypeBinaryPropertyList, "com.orvane.binary-property-list") \
  X(kJWTypePackage, "com.orvane.package") \
  X(kJWTypeBundle, "com.orvane.bundle") \
  X(kJWTypeFramework, "com.orvane.framework") \
  X(kJWTypePluginBundle, "com.orvane.plugin") \
  X(kJWTypeApplication, "com.orvane.application") \
  X(kJWTypeApplicationBundle, "com.orvane.application-bundle") \
  X(kJWTypeApplicationFile, "com.orvane.application-file") \
  X(kJWTypeDeprecatedApplicationFile, "com.orvane.deprecated-application-file") \
  X(kJWTypeResolvable, "com.orvane.resolvable") \
  X(kJWTypeMountPoint, "com.orvane.mount-point") \
  X(kJWTypeAliasRecord, "com.orvane.alias-record") \
  X(kJWTypeAliasFile, "com.orvane.alias-file") \
  X(kJWTypeURLBookmarkData, "com.orvane.bookmark") \
  X(kJWTypeInternetLocation, "com.orvane.internet-location")

// The three lists are expanded here with an X that uses only the name, so X(kJWTypeItem,
// "public.item") becomes an exported extern const KRStringRef kJWTypeItem; and the text is
// dropped. The extern is needed because a namespace-scope const in C++ otherwise has internal
// linkage and would be a definition without a value. Changing a text therefore leaves these
// declarations as they are, while renaming an entry changes the symbol that clients link against.
// The helper macro is undefined afterwards, but the lists stay defined, so an includer can expand
// them again with an X that does use the values.
QB_EXTERN_C_BEGIN
#define QB_JW_DECLARE_CONSTANT(name, value) QB_EXPORT extern const KRStringRef name;
QB_JW_DECLARATION_KEYS(QB_JW_DECLARE_CONSTANT)
QB_JW_TAG_CLASSES(QB_JW_DECLARE_CONSTANT)
QB_JW_TYPE_IDENTIFIERS(QB_JW_DECLARE_CONSTANT)
#undef QB_JW_DECLARE_CONSTANT
QB_EXTERN_C_END
