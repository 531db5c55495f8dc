/* Kestrum sample filter for a Gopher server.                                */
/* The empty selector and any selector ending in "/" give a menu of that     */
/* folder, built from its "menu" file; other selectors are text files of the */
/* data directory; a search selector ("find") echoes its search words; a     */
/* missing file gets an error item.                                          */
parse arg source, selector, search
parse var source serverAddr serverPort .

if selector = 'find' then
  return 'STRING You searched for:' search

name = selector
if name = '' | right(name, 1) = '/' then name = name'menu'
file = DATADIR()name

if pos('../', name) > 0 | stream(file, 'c', 'query exists') = '' then
  return 'STRING 3Sorry, there is no "'selector'" here.'

if right(name, 4) \= 'menu' then return 'FILE TEXT NAME' file

/* A menu: each line of the menu file is "type<TAB>display text<TAB>selector"; */
/* the server's address and port are added here.                               */
tab = '09'x
crlf = '0D0A'x
menu = ''
do while lines(file) > 0
  parse value linein(file) with type (tab) text (tab) target
  if type = '' then iterate
  menu = menu || type || text || tab || target || tab || serverAddr || tab || serverPort || crlf
end
call stream file, 'c', 'close'
'VAR TEXT NAME menu'
return ''
