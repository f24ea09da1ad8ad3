/* Arranges a compiled test module into the module file layout: the
 * per-symbol export sections become the two sorted export tables, and the
 * helper sections the export macro leaves behind are dropped. */
SECTIONS {
	/DISCARD/ : { *(.discard) *(.discard.*) *(.note.GNU-stack) *(.eh_frame) *(.comment) }
	__ksymtab 0 : ALIGN(4) { *(SORT(___ksymtab+*)) }
	__ksymtab_gpl 0 : ALIGN(4) { *(SORT(___ksymtab_gpl+*)) }
}
