/*
 * Draws a page of pseudo-random words into a server-side pixmap, then shows it as the background
 * of one window. The constructor does all the work in order: connect, match the font, paint paper
 * and words, create and map the window. A failed connection or font match stores a reason and ends
 * construction early, so no window is made. The connection, font and window live in the client
 * object, and the page stays up as long as that object does.
 */
#include "TextPage.hpp"

#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>

#include <array>
#include <cstring>
#include <iterator>

namespace tandemvue::bench {

struct TextPage::Client {
    Display* display = nullptr;
    XftFont* font = nullptr;
    Window window = 0;

    // The font goes first because closing it needs the live connection. Closing the connection
    // makes the server destroy the window, so it needs no call of its own. Null checks cover a
    // constructor that stopped early.
    ~Client() {
        if (font) {
            XftFontClose(display, font);
        }
        if (display) {
            XCloseDisplay(display);
        }
    }
};

namespace {

// The matched face, or nothing when the font library substituted another family.
XftFont* openFace(Display* display, int screen, int scale) {
    FcPattern* wanted = FcPatternCreate();
    FcPatternAddString(wanted, FC_FAMILY, reinterpret_cast<const FcChar8*>("DejaVu Sans"));
    FcPatternAddDouble(wanted, FC_SIZE, 8.0);
    // Size and resolution together give the pixel size: 8 × 96 / 72 is about 10.67 pixels at scale
    // 1 and 21.33 at scale 2.
    FcPatternAddDouble(wanted, FC_DPI, 96.0 * scale);
    // Grey-level anti-aliasing with slight hinting: what desktops set by default.
    FcPatternAddBool(wanted, FC_ANTIALIAS, FcTrue);
    FcPatternAddBool(wanted, FC_HINTING, FcTrue);
    FcPatternAddInteger(wanted, FC_HINT_STYLE, FC_HINT_SLIGHT);
    FcPatternAddInteger(wanted, FC_RGBA, FC_RGBA_NONE);
    FcResult result = FcResultNoMatch;
    FcPattern* matched = XftFontMatch(display, screen, wanted, &result);
    FcPatternDestroy(wanted);
    if (!matched) {
        return nullptr;
    }
    FcChar8* family = nullptr;
    // Fontconfig answers with the nearest face it has, so a match alone does not prove that the
    // family is installed.
    if (FcPatternGetString(matched, FC_FAMILY, 0, &family) != FcResultMatch ||
        std::strcmp(reinterpret_cast<const char*>(family), "DejaVu Sans") != 0) {
        FcPatternDestroy(matched);
        return nullptr;
    }
    return XftFontOpenPattern(display, matched); // owns the pattern from here
}

// A property missing from the pattern leaves its initial value: "?" for the file, 0 pixels, not
// anti-aliased.
std::string describe(const XftFont& font) {
    FcChar8* file = nullptr;
    double pixels = 0;
    FcBool antialias = FcFalse;
    FcPatternGetString(font.pattern, FC_FILE, 0, &file);
    FcPatternGetDouble(font.pattern, FC_PIXEL_SIZE, 0, &pixels);
    FcPatternGetBool(font.pattern, FC_ANTIALIAS, 0, &antialias);
    return std::string(file ? reinterpret_cast<const char*>(file) : "?") + " at " +
           std::to_string(pixels) + " px, line " + std::to_string(font.height) + " px, " +
           (antialias ? "anti-aliased" : "not anti-aliased");
}

int advance(Display* display, XftFont* font, const char* text) {
    XGlyphInfo extents{};
    XftTextExtentsUtf8(display, font, reinterpret_cast<const FcChar8*>(text),
                       int(std::strlen(text)), &extents);
    // The pen advance, not the ink width: a space has no ink but still moves the pen.
    return extents.xOff;
}

} // namespace

TextPage::TextPage(const std::string& display, int x, int y, int width, int height, int scale)
    : client_(std::make_unique<Client>()) {
    Client& c = *client_;
    c.display = XOpenDisplay(display.c_str());
    if (!c.display) {
        failure_ = "no connection to " + display;
        return;
    }
    const int screen = DefaultScreen(c.display);
    c.font = openFace(c.display, screen, scale);
    if (!c.font) {
        failure_ = "no DejaVu Sans";
        return;
    }
    face_ = describe(*c.font);
    Visual* visual = DefaultVisual(c.display, screen);
    const Colormap colormap = DefaultColormap(c.display, screen);
    const Window root = RootWindow(c.display, screen);
    const Pixmap page = XCreatePixmap(c.display, root, unsigned(width), unsigned(height),
                                      unsigned(DefaultDepth(c.display, screen)));
    XftDraw* draw = XftDrawCreate(c.display, page, visual, colormap);
    auto colour = [&](unsigned rgb) {
        // Multiplying by 257 stretches 8 bits to the 16 that XRender takes: 0xff becomes 0xffff
        // and 0x1e becomes 0x1e1e.
        const XRenderColor value{uint16_t(((rgb >> 16) & 0xff) * 257),
                                 uint16_t(((rgb >> 8) & 0xff) * 257), uint16_t((rgb & 0xff) * 257),
                                 0xffff};
        XftColor allocated{};
        XftColorAllocValue(c.display, visual, colormap, &value, &allocated);
        return allocated;
    };
    XftColor paper = colour(0xffffff);
    XftDrawRect(draw, &paper, 0, 0, unsigned(width), unsigned(height));
    std::array<XftColor, 4> inks{colour(0x1e1e1e), colour(0x9a1c1c), colour(0x1c3c9a),
                                 colour(0x1c6e30)};

    // Words of varied lengths and colours, as prose would have them.
    static const char* const words[] = {
        "le",       "serveur",  "affiche", "une",      "page",    "de",      "texte",
        "fin",      "dans",     "quatre",  "couleurs", "sur",     "fond",    "blanc",
        "chaque",   "ligne",    "porte",   "des",      "mots",    "courts",  "et",
        "longs",    "comme",    "un",      "document", "ouvert",  "écran",   "virtuel",
        "capture",  "encodeur", "image",   "nette",    "lisible", "réglage", "appareil",
        "tablette", "lien",     "débit",   "pixel",    "colonne", "marge",   "titre"};
    // The fixed seed makes word order, indents and inks repeat. Unsigned overflow wraps by
    // definition, and the upper bits are used because the low bits of such a generator repeat
    // quickly.
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    const int space = advance(c.display, c.font, " ");
    const int pitch = c.font->height;
    // Only whole lines are drawn: with a pitch of 20 and a height of 50, lines start at 0 and 20.
    for (int top = 0; top + pitch <= height; top += pitch) {
        int left = int(next() % 3) * space;
        while (true) {
            const char* word = words[next() % std::size(words)];
            const int wide = advance(c.display, c.font, word);
            // The first word that would cross the right edge is dropped and ends the line, so line
            // ends are ragged.
            if (left + wide > width) {
                break;
            }
            // Xft places text by its baseline, hence the ascent added to the line's top.
            XftDrawStringUtf8(draw, &inks[next() % inks.size()], c.font, left, top + c.font->ascent,
                              reinterpret_cast<const FcChar8*>(word), int(std::strlen(word)));
            left += wide + space;
        }
    }
    XftDrawDestroy(draw);
    for (XftColor& ink : inks) {
        XftColorFree(c.display, visual, colormap, &ink);
    }
    XftColorFree(c.display, visual, colormap, &paper);

    XSetWindowAttributes attributes{};
    attributes.background_pixmap = page;
    attributes.override_redirect = True;
    c.window =
        XCreateWindow(c.display, root, x, y, unsigned(width), unsigned(height), 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWBackPixmap | CWOverrideRedirect, &attributes);
    // The server keeps the pixmap's contents while the window uses it as background, so the
    // client's handle can go now.
    XFreePixmap(c.display, page);
    XMapWindow(c.display, c.window);
    XSync(c.display, False); // done when the server has done every request
}

// Defined here, where Client is a complete type, as the unique_ptr needs to delete it.
TextPage::~TextPage() = default;

} // namespace tandemvue::bench
