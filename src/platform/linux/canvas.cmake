# The drawing canvas: Cairo image surfaces, Pango for the text (its FreeType
# font map through fontconfig), gdk-pixbuf for decoding images. Linked
# privately so that no layer above reaches these headers.
pkg_check_modules(CANVAS_DRAW REQUIRED IMPORTED_TARGET cairo pangocairo pangoft2 fontconfig gdk-pixbuf-2.0 glib-2.0)
target_link_libraries(tarvo_platform PRIVATE PkgConfig::CANVAS_DRAW)
