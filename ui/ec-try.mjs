import * as echarts from "echarts/core";
import { ScatterChart } from "echarts/charts";
import { GridSimpleComponent, TooltipComponent, LegendPlainComponent, DataZoomInsideComponent, DataZoomSliderComponent, GraphicComponent } from "echarts/components";
import { SVGRenderer } from "echarts/renderers";
echarts.use([ScatterChart, GridSimpleComponent, TooltipComponent, LegendPlainComponent, DataZoomInsideComponent, DataZoomSliderComponent, GraphicComponent, SVGRenderer]);
const chart = echarts.init(null, null, { renderer: "svg", ssr: true, width: 800, height: 400 });
chart.setOption({ xAxis:{type:'value',min:0,max:24}, yAxis:{type:'value'}, legend:{show:false,data:['a','b']}, dataZoom:[{type:'inside',id:'innerX',xAxisIndex:0,startValue:0,endValue:24},{type:'slider',id:'sliderX',xAxisIndex:0,startValue:0,endValue:24}],
  series:[{type:'scatter',name:'a',data:new Float64Array([1,2,3,4,5,6]), large:true, largeThreshold:2, progressive:5000, dimensions:['x','y']},{type:'scatter',name:'b',data:new Float64Array([7,8]), dimensions:['x','y']}]});
const d = chart.getModel().getSeries()[0].getData();
console.log(d.count(), d.get('x',1), d.get('y',1));
chart.dispatchAction({type:'dataZoom', startValue: 5, endValue: 6});
console.log(JSON.stringify(chart.getOption().dataZoom.map(z=>[z.id,z.type,z.startValue,z.endValue,z.xAxisIndex])));
chart.dispatchAction({type:'legendToggleSelect', name:'a'});
console.log(JSON.stringify(chart.getOption().legend[0].selected));
console.log(chart.renderToSVGString().length);
