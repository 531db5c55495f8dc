/* Kestrum sample filter for an HTTP server.                                  */
/* Serves the files of the data directory: "/" and any path ending in "/"    */
/* give that folder's index.html; the content type comes from the extension; */
/* a missing file gets a 404 answer. Kestrum's FILE command itself refuses   */
/* names that climb out of the folder ("../").                               */
parse arg source, request, selector
parse var request method .

if method \= 'GET' & method \= 'HEAD' then do
  'RESPONSE HTTP/1.0 501 Not Implemented'
  return 'STRING Only GET and HEAD are served here.'
end

name = selector
if name = '' | right(name, 1) = '/' then name = name'index.html'
file = DATADIR()name

if pos('../', name) > 0 | stream(file, 'c', 'query exists') = '' then do
  'RESPONSE HTTP/1.0 404 Not Found'
  return 'STRING Sorry, there is no "'selector'" here.'
end

return 'FILE TYPE' contentType(name) 'NAME' file

/* The content type of a file name, by its extension. */
contentType: procedure
  parse arg name
  extension = translate(substr(name, lastpos('.', name) + 1))
  select
    when extension = 'HTML' | extension = 'HTM' then return 'text/html'
    when extension = 'TXT' then return 'text/plain'
    when extension = 'CSS' then return 'text/css'
    when extension = 'JS' then return 'text/javascript'
    when extension = 'PNG' then return 'image/png'
    when extension = 'JPG' | extension = 'JPEG' then return 'image/jpeg'
    when extension = 'GIF' then return 'image/gif'
    when extension = 'SVG' then return 'image/svg+xml'
    otherwise return 'application/octet-stream'
  end
